/*
 * Turns a link error into one line for people, with a prefix chosen by its kind.
 */
#include "korvan/net/link_error.hpp"

#include <fmt/format.h>

namespace korvan::link {

std::string LinkError::text() const {
  switch (kind) {
    case Kind::ServerKeyChanged:
      return fmt::format("the server key has changed (expected {}, got {})", expected, actual);
    case Kind::Tls:
      return "TLS: " + detail;
    case Kind::Connect:
      return "connecting failed: " + detail;
    case Kind::Connection:
      return "connection: " + detail;
    case Kind::Protocol:
      return "protocol error: " + detail;
    case Kind::Io:
      // The system's own message stands in when no detail was given.
      return "I/O: " + (detail.empty() ? io.message() : detail);
    case Kind::Busy:
      return kBusy;
  }
  // Reached by a kind not named above, whose detail stands alone.
  return detail;
}

}  // namespace korvan::link
