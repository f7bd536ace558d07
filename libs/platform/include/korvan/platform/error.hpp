#pragma once
// The error of the platform layer.
#include <cstring>
#include <string>
#include <utility>

namespace korvan::platform {

struct PlatformError {
  // Service: the service glue (service manager, accounts, folder rules); its
  // detail is the whole text. Process: a child program could not be started
  // or waited for; os_code is the errno.
  enum class Kind { KeyStore, Audio, Service, Process };

  Kind kind = Kind::KeyStore;
  std::string detail;
  int os_code = 0;

  static PlatformError key_store(std::string text) { return {Kind::KeyStore, std::move(text)}; }
  static PlatformError audio(std::string text) { return {Kind::Audio, std::move(text)}; }
  static PlatformError service(std::string text) { return {Kind::Service, std::move(text)}; }
  static PlatformError process(int code) { return {Kind::Process, std::strerror(code), code}; }

  std::string text() const {
    if (kind == Kind::Service || kind == Kind::Process) return detail;
    return (kind == Kind::KeyStore ? "key store: " : "audio: ") + detail;
  }

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

}  // namespace korvan::platform
