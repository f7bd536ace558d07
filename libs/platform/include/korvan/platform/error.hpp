#pragma once
// The error of the platform layer.
#include <string>
#include <utility>

namespace korvan::platform {

struct PlatformError {
  // Service: the service glue (service manager, accounts, folder rules); its
  // detail is the whole text.
  enum class Kind { KeyStore, Audio, Service };

  Kind kind = Kind::KeyStore;
  std::string detail;

  static PlatformError key_store(std::string text) { return {Kind::KeyStore, std::move(text)}; }
  static PlatformError audio(std::string text) { return {Kind::Audio, std::move(text)}; }
  static PlatformError service(std::string text) { return {Kind::Service, std::move(text)}; }

  std::string text() const {
    if (kind == Kind::Service) return detail;
    return (kind == Kind::KeyStore ? "key store: " : "audio: ") + detail;
  }

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

}  // namespace korvan::platform
