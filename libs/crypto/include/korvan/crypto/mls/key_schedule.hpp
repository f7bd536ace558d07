#pragma once
// The key schedule of RFC 9420 section 8 and the secret tree of section 9.
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "korvan/base/bytes.hpp"

namespace korvan::mls {

struct EpochSecrets {
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes epoch_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes epoch_authenticator;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes init_secret;  // for the next epoch

  // Groups here inject no pre-shared keys, so callers pass the zero psk_secret
  // (an empty span stands for it).
  static EpochSecrets derive(ByteSpan init_secret, ByteSpan commit_secret, ByteSpan psk_secret,
                             ByteSpan group_context);
  // A group's first epoch starts from a random epoch secret (section 11).
  static EpochSecrets from_epoch_secret(Bytes epoch_secret);

  Bytes exporter(std::string_view label, ByteSpan context, std::size_t length) const;
  Bytes external_public() const;
  Bytes external_private() const;
  void wipe();
};

// The secret tree with its handshake and application ratchets per leaf.
class SecretTree {
 public:
  struct KeyNonce {
    std::uint32_t generation = 0;
    Bytes key;
    Bytes nonce;
  };

  SecretTree() = default;
  SecretTree(ByteSpan encryption_secret, std::uint32_t leaf_count, std::uint32_t max_forward = 1024);
  ~SecretTree();
  SecretTree(SecretTree&&) = default;
  SecretTree& operator=(SecretTree&&) = default;
  SecretTree(const SecretTree&) = default;
  SecretTree& operator=(const SecretTree&) = default;

  // The next unused key of the leaf's ratchet, for sending.
  std::optional<KeyNonce> next(std::uint32_t leaf, bool handshake);
  // The key of a given generation, for receiving; each key is handed out once.
  std::optional<KeyNonce> get(std::uint32_t leaf, bool handshake, std::uint32_t generation);

 private:
  struct Ratchet {
    std::uint32_t generation = 0;
    Bytes secret;
    std::map<std::uint32_t, KeyNonce> skipped;
  };
  Ratchet* ratchet(std::uint32_t leaf, bool handshake);
  KeyNonce step(Ratchet& r);

  std::uint32_t leaf_count_ = 0;
  std::uint32_t max_forward_ = 1024;
  std::map<std::uint32_t, Bytes> node_secrets_;
  std::map<std::uint32_t, Ratchet> handshake_;
  std::map<std::uint32_t, Ratchet> application_;
};

}  // namespace korvan::mls
