#pragma once
// The MLS credential that ties a per-connection MLS signature key to a
// person's identity key, and the identity rules every group applies.
#include <string>

#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/mls/group.hpp"

namespace korvan::mls {

// Basic credential: identity key (32) followed by its signature (64) over
// "korvan-mls-key-v0", 0x00 and the MLS signature key.
SigningIdentity make_credential(const identity::Identity& id, ByteSpan mls_signature_key);
// Refusals are CryptoError kind Credential.
expected<identity::PublicKey, crypto::CryptoError> check_credential(const SigningIdentity& si);

class IdentityProvider final : public IdentityRules {
 public:
  Result<void> validate_member(const LeafNode& leaf) const override;
  Result<void> validate_external_sender(ByteSpan extension_data) const override;
  Result<Bytes> identity(const LeafNode& leaf) const override;
  Result<void> valid_successor(const LeafNode& before, const LeafNode& after) const override;
  Result<Bytes> successor_identity(const LeafNode& before, ByteSpan before_identity,
                                   const LeafNode& after) const override;
};

}  // namespace korvan::mls
