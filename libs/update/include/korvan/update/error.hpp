#pragma once
// The one failure of the update library: what went wrong and the system's text.
#include <cstdint>
#include <string>

namespace korvan::update {

struct Error {
  enum class Kind : std::uint8_t {
    io,         // a file or folder operation failed
    busy,       // another update run holds the run lock
    transport,  // an HTTPS request failed or was refused on the way
    too_large,  // a body went past its limit
    stopped,    // the receiver of a body ended the transfer
    refused,    // this installation has no updater to ask
  };
  Kind kind = Kind::io;
  std::string detail;  // shown to people as it is

  const std::string& text() const { return detail; }
};

// The operating system's message for errno `code`, then " (os error N)".
std::string os_text(int code);

}  // namespace korvan::update
