#pragma once
// Shared pieces of the LAN discovery tests: identities, a server whose name
// and password can change, and signed replies built by hand.
#include <memory>
#include <mutex>
#include <string>

#include "korvan/crypto/identity.hpp"
#include "korvan/net/lan.hpp"

namespace korvan::lan::testing {

inline std::shared_ptr<const identity::Identity> make_identity() {
  return std::make_shared<const identity::Identity>(identity::Identity::generate());
}

inline Key key_of(const identity::Identity& id) { return id.public_key(); }

// Two values behind two locks, as the running server keeps them.
class FakeServer : public ServerInfo {
 public:
  explicit FakeServer(std::string name, bool password = false) : name_(std::move(name)), password_(password) {}
  std::string name() const override {
    std::lock_guard lock(name_mutex_);
    return name_;
  }
  bool password_required() const override {
    std::lock_guard lock(password_mutex_);
    return password_;
  }
  void rename(std::string name) {
    std::lock_guard lock(name_mutex_);
    name_ = std::move(name);
  }
  void set_password(bool on) {
    std::lock_guard lock(password_mutex_);
    password_ = on;
  }

 private:
  mutable std::mutex name_mutex_;
  std::string name_;
  mutable std::mutex password_mutex_;
  bool password_;
};

inline Nonce nonce_of(std::uint8_t seed) {
  Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(seed + i);
  return n;
}

// Appends a signature of `signer` under `label` over the bytes so far.
inline Bytes sign_with(Bytes body, const identity::Identity& signer, std::string_view label = kSignatureLabel) {
  const auto sig = identity::sign_labelled(signer, label, body);
  body.insert(body.end(), sig.begin(), sig.end());
  return body;
}

}  // namespace korvan::lan::testing
