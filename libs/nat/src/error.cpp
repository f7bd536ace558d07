#include "korvan/nat/error.hpp"

namespace korvan::nat {

std::string Error::text() const {
  switch (kind) {
    case Kind::fault:
      return description.empty() ? "UPnP fault" : "UPnP fault: " + description;
    case Kind::fault_with_code:
      return "UPnP error " + std::to_string(code) + (description.empty() ? "" : ": " + description);
    case Kind::transport:
      return "router did not answer";
    case Kind::bad_answer:
      return "unreadable router answer";
  }
  return {};
}

}  // namespace korvan::nat
