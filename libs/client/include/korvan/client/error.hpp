#pragma once
// The one failure of the client's local files and of its session set-up.
#include <cstdint>
#include <string>
#include <utility>

#include "korvan/base/files.hpp"

namespace korvan::client {

struct Error {
  enum class Kind : std::uint8_t {
    Io,          // a file operation failed: `file`
    KeyStore,    // the key store failed: `detail` is its whole text ("key store: ...")
    Unreadable,  // a file exists but cannot be read; it was kept as `kept` (empty when that failed too)
    Message,     // a fixed text of this library: `detail`
  };
  Kind kind = Kind::Message;
  std::string detail;
  files::Error file;
  std::string kept;

  static Error io(files::Error e) { return {Kind::Io, {}, std::move(e), {}}; }
  static Error key_store(std::string text) { return {Kind::KeyStore, std::move(text), {}, {}}; }
  static Error unreadable(files::Error e, std::string kept) { return {Kind::Unreadable, {}, std::move(e), std::move(kept)}; }
  static Error message(std::string text) { return {Kind::Message, std::move(text), {}, {}}; }

  // The text shown to people.
  std::string text() const;
};

}  // namespace korvan::client
