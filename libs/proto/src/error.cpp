/*
 * Turns a WireError into a readable sentence. Only too_large uses the length, and the incomplete
 * text also serves as the fallback.
 */
#include "korvan/proto/error.hpp"

#include <fmt/format.h>

namespace korvan::proto {

std::string WireError::text() const {
  switch (kind) {
    case Kind::too_large:
      return fmt::format("message of {} bytes is larger than allowed", length);
    case Kind::invalid:
      return "invalid message";
    case Kind::incomplete:
      break;
  }
  return "incomplete message";
}

}  // namespace korvan::proto
