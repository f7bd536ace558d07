#pragma once
// One MLS group as this system runs it (RFC 9420): created by its first
// member, joined only by external commit against a GroupInfo that carries
// external_pub and ratchet_tree, advanced by commits with update paths that
// remove members, and used for application data in PrivateMessage. There is
// no Welcome, no key package, no pre-shared key and no Add or Update
// proposal: joiners always bring themselves in by external commit.
#include <any>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/crypto/error.hpp"
#include "korvan/crypto/mls/key_schedule.hpp"
#include "korvan/crypto/mls/messages.hpp"
#include "korvan/crypto/mls/tree.hpp"

namespace korvan::mls {

// Every failure of the engine is a CryptoError of kind Mls.
template <class T>
using Result = expected<T, crypto::CryptoError>;

inline unexpected<crypto::CryptoError> fail(std::string text) { return unexpected(crypto::CryptoError::mls(std::move(text))); }

// The identity rules the group consults for every leaf it meets.
class IdentityRules {
 public:
  virtual ~IdentityRules() = default;
  virtual Result<void> validate_member(const LeafNode& leaf) const = 0;
  virtual Result<void> validate_external_sender(ByteSpan extension_data) const = 0;
  virtual Result<Bytes> identity(const LeafNode& leaf) const = 0;
  virtual Result<void> valid_successor(const LeafNode& before, const LeafNode& after) const = 0;
  // The identity of `after` when it may take the place of `before`, whose
  // identity the group holds as `before_identity` (empty when it does not).
  virtual Result<Bytes> successor_identity(const LeafNode& before, ByteSpan before_identity,
                                           const LeafNode& after) const {
    (void)before_identity;
    if (auto r = valid_successor(before, after); !r) return unexpected(r.error());
    return identity(after);
  }
};

struct SigningIdentity {
  Bytes signature_key;
  Credential credential;
};

struct Signer {
  SigningIdentity identity;
  Bytes signature_private;  // Ed25519 seed, optionally followed by the public key
};

struct GroupOptions {
  std::uint64_t lifetime_seconds = 31'536'000;
  std::size_t retained_epochs = 3;
  std::uint64_t now_seconds = 0;  // 0: the system clock
};

class Group {
 public:
  struct Application {
    Bytes data;
    std::uint32_t sender = 0;
    Bytes identity;  // the sender's, as the identity rules gave it in the message's epoch
  };
  struct NewEpoch {
    std::uint64_t epoch = 0;
  };
  struct Nothing {};
  using Received = std::variant<Application, NewEpoch, Nothing>;

  static Result<Group> create(const Signer& signer, ByteSpan group_id, const IdentityRules& rules,
                              const GroupOptions& options = {});
  // Joins by external commit; with `resync_remove` the commit also removes that leaf.
  struct Joined;
  static Result<Joined> join_external(const Signer& signer, ByteSpan group_info_message, const IdentityRules& rules,
                                      std::optional<std::uint32_t> resync_remove = std::nullopt,
                                      const GroupOptions& options = {});

  Result<Bytes> group_info() const;  // MLSMessage(GroupInfo) with external_pub and ratchet_tree
  Result<Bytes> encrypt(ByteSpan data);
  Result<Bytes> commit_removes(const std::vector<std::uint32_t>& leaves);
  void clear_pending_commit() { pending_.reset(); }
  bool has_pending_commit() const { return pending_.has_value(); }
  Result<Received> receive(ByteSpan message);

  std::uint64_t epoch() const { return st_.context.epoch; }
  std::uint32_t own_leaf() const { return st_.own_leaf; }
  bool active() const { return st_.active; }
  const RatchetTree& tree() const { return st_.tree; }
  const GroupContext& context() const { return st_.context; }
  const Bytes& epoch_authenticator() const { return st_.secrets.epoch_authenticator; }
  Bytes export_secret(std::string_view label, ByteSpan context, std::size_t length) const {
    return st_.secrets.exporter(label, context, length);
  }
  std::size_t pending_proposals() const { return proposals_.size(); }
  const IdentityRules& rules() const { return *rules_; }
  // What the identity rules gave for a member's leaf; null for a blank leaf.
  const Bytes* member_identity(std::uint32_t leaf) const {
    return leaf < st_.identities.size() && !st_.identities[leaf].empty() ? &st_.identities[leaf] : nullptr;
  }
  // A slot for what callers derive from the group. It outlives epochs, so
  // that what did not change can be kept; its user tells epochs apart.
  std::any& tree_cache() const { return tree_cache_; }

 private:
  struct StoredProposal {
    Proposal proposal;
    std::uint32_t sender;
  };
  struct PastEpoch {
    GroupContext context;
    RatchetTree tree;
    std::vector<Bytes> identities;
    Bytes sender_data_secret;
    SecretTree secret_tree;
  };
  struct State {
    RatchetTree tree;
    GroupContext context;
    EpochSecrets secrets;
    Bytes interim_transcript_hash;
    std::map<std::uint32_t, Bytes> private_keys;  // node index -> HPKE private key
    std::vector<Bytes> identities;                // by leaf; empty for a blank leaf
    std::uint32_t own_leaf = 0;
    bool active = true;
  };
  struct Pending {
    Bytes confirmation_tag;
    State state;
  };

  Group(const Signer& signer, const IdentityRules& rules, const GroupOptions& options)
      : signer_(signer), rules_(&rules), options_(options) {}
  // Lets tests build the commits a dishonest member would send.
  friend struct GroupTestAccess;

  Result<Received> receive_public(const PublicMessage& msg);
  Result<Received> receive_private(const PrivateMessage& msg);
  Result<State> apply_commit(const FramedContent& content, const FramedContentAuthData& auth,
                             const std::vector<Proposal>& proposals) const;
  void enter(State state);
  LeafNode fresh_leaf(Bytes encryption_key) const;

  Signer signer_;
  const IdentityRules* rules_;
  GroupOptions options_;
  State st_;
  SecretTree secret_tree_;
  std::map<Bytes, StoredProposal> proposals_;
  std::optional<Pending> pending_;
  std::deque<PastEpoch> past_;
  mutable std::any tree_cache_;
};

struct Group::Joined {
  Group group;
  Bytes commit;  // MLSMessage(PublicMessage) of the external commit
};

// Checks done when a tree arrives with a GroupInfo (RFC 9420 section 12.4.3.1):
// every leaf valid, parent hashes and unmerged leaves consistent.
// `check_members` false: the caller has already run the identity rules on every leaf.
Result<void> validate_tree(const RatchetTree& tree, ByteSpan group_id, const IdentityRules& rules,
                           bool check_members = true);

// Leaf validation of RFC 9420 section 7.3 against the rest of the tree.
Result<void> validate_leaf(const RatchetTree& tree, ByteSpan group_id, std::uint32_t leaf, const LeafNode& node,
                           const IdentityRules& rules, bool check_member = true);

// TreeKEM (RFC 9420 section 7.5), exposed for the vectors. `tree` already holds
// the committer's leaf; it receives the new path and the re-signed leaf.
struct CreatedPath {
  UpdatePath path;
  Bytes commit_secret;
  std::map<std::uint32_t, Bytes> private_keys;  // node -> HPKE private key
  Bytes tree_hash;                              // of the tree with the path in place
};
Result<CreatedPath> create_path(RatchetTree& tree, std::uint32_t leaf, ByteSpan leaf_private,
                                ByteSpan signature_private, GroupContext provisional);
// Merges a received path into `tree` and checks the leaf's parent hash.
Result<void> merge_path(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path);
// Decrypts for `receiver` using the private keys it holds (node -> key);
// returns the commit secret and fills in the new private keys.
Result<Bytes> decrypt_path(const RatchetTree& merged, std::uint32_t sender, const UpdatePath& path,
                           std::uint32_t receiver, std::map<std::uint32_t, Bytes>& private_keys, ByteSpan context);

}  // namespace korvan::mls
