#pragma once
// The one failure of connecting and of every Link operation.
#include <string>
#include <system_error>

namespace korvan::link {

struct LinkError {
  // Busy: the server had no room for another connection just now.
  enum class Kind { ServerKeyChanged, Tls, Connect, Connection, Protocol, Io, Busy };
  Kind kind = Kind::Connection;
  std::string detail;    // Tls, Connect, Connection, Protocol; Io when the system error alone says too little
  std::string expected;  // ServerKeyChanged: the pinned fingerprint
  std::string actual;    // ServerKeyChanged: the fingerprint of the key shown
  std::error_code io;    // Io

  static LinkError server_key_changed(std::string expected, std::string actual) {
    return {Kind::ServerKeyChanged, {}, std::move(expected), std::move(actual), {}};
  }
  static LinkError tls(std::string t) { return {Kind::Tls, std::move(t), {}, {}, {}}; }
  static LinkError connect(std::string t) { return {Kind::Connect, std::move(t), {}, {}, {}}; }
  static LinkError connection(std::string t) { return {Kind::Connection, std::move(t), {}, {}, {}}; }
  static LinkError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}, {}}; }
  static LinkError busy() { return {Kind::Busy, {}, {}, {}, {}}; }
  static LinkError io_error(std::error_code e) { return {Kind::Io, {}, {}, {}, e}; }
  static LinkError io_error(std::error_code e, std::string t) { return {Kind::Io, std::move(t), {}, {}, e}; }

  static constexpr const char* kBusy = "the server is busy, try again in a moment";
  // The text shown to people.
  std::string text() const;
  bool operator==(const LinkError&) const = default;
};

}  // namespace korvan::link

namespace korvan {
using link::LinkError;
}
