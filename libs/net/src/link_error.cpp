#include "korvan/net/link_error.hpp"

#include <fmt/format.h>

namespace korvan::link {

std::string LinkError::display() const {
  switch (kind) {
    case Kind::ServerKeyChanged:
      return fmt::format("the server key has changed (expected {}, got {})", expected, actual);
    case Kind::Tls:
      return "TLS: " + text;
    case Kind::Connect:
      return "connecting failed: " + text;
    case Kind::Connection:
      return "connection: " + text;
    case Kind::Protocol:
      return "protocol error: " + text;
    case Kind::Io:
      return "I/O: " + (text.empty() ? io.message() : text);
  }
  return text;
}

}  // namespace korvan::link
