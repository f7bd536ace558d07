#pragma once
// The layer the end-to-end session uses: one MLS client per connection, its
// channel, whisper and private-chat groups, and their SFrame voice keys.
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "korvan/crypto/error.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/mls/credential.hpp"
#include "korvan/crypto/mls/group.hpp"
#include "korvan/crypto/sframe/sframe.hpp"

namespace korvan::mls {

using crypto::CryptoError;

// Per connection: a fresh MLS signature key bound to the identity. Nothing
// of it is ever stored; there are no key packages or pre-shared keys to keep.
struct MlsClient {
  Signer signer;
  GroupOptions options;
};
expected<MlsClient, CryptoError> new_client(const identity::Identity& id);

// The identity rules shared by every group (they hold no state).
const IdentityProvider& identity_rules();

struct VerifiedMember {
  std::uint32_t leaf = 0;
  identity::PublicKey identity_key;
};

struct ReceivedMls {
  struct Application {
    Bytes data;
    identity::PublicKey identity_key;
    std::uint32_t leaf = 0;
  };
  struct NewEpoch {
    std::uint64_t epoch = 0;
  };
  struct Nothing {};
  std::variant<Application, NewEpoch, Nothing> value;
};

enum class MessageKind : std::uint8_t { Handshake = 0, Application = 1, GroupInfo = 2, Other = 3 };
struct MessageEpoch {
  MessageKind kind;
  std::uint64_t epoch = 0;  // meaningful for handshake and application only
};

expected<Group, CryptoError> create_group(const MlsClient& client, ByteSpan group_id);
expected<Bytes, CryptoError> group_info(const Group& group);
struct ExternalJoin {
  Group group;
  Bytes commit;
};
expected<ExternalJoin, CryptoError> join_external(const MlsClient& client, ByteSpan group_info);
expected<Bytes, CryptoError> encrypt(Group& group, ByteSpan data);
expected<Bytes, CryptoError> remove_members(Group& group, const std::vector<std::uint32_t>& leaves);
void clear_pending_commit(Group& group);
expected<ReceivedMls, CryptoError> receive(Group& group, ByteSpan message);
std::vector<VerifiedMember> members(const Group& group);
std::map<std::uint32_t, identity::PublicKey> member_map(const Group& group);
// nullopt: the bytes are not an MLS message ("unreadable").
std::optional<MessageEpoch> message_epoch(ByteSpan message);

struct KeyedHash {
  std::uint64_t key;
  KeyedHash();
  std::size_t operator()(std::uint64_t x) const;
};

struct OwnVoiceKey {
  std::uint64_t kid = 0;
  sframe::KeySalt key;
};

struct VoiceKeys {
  OwnVoiceKey own_key;
  std::uint64_t counter = 0;
  bool exhausted = false;
  std::unordered_map<std::uint64_t, sframe::KeySalt, KeyedHash> current;
  std::unordered_map<std::uint64_t, sframe::KeySalt, KeyedHash> previous;
  std::unordered_map<std::uint64_t, sframe::ReplayWindow, KeyedHash> replay;
  std::uint64_t epoch = 0;

  expected<Bytes, CryptoError> seal(ByteSpan payload);
  // As seal, appended to `out` (left as it was on failure): a sender reuses one buffer.
  expected<void, CryptoError> seal_into(ByteSpan payload, Bytes& out);
  struct Opened {
    Bytes payload;
    std::uint32_t leaf = 0;
  };
  expected<Opened, CryptoError> open(ByteSpan frame);
  // As open, into `payload` (emptied on failure); gives the sender's leaf.
  expected<std::uint32_t, CryptoError> open_into(ByteSpan frame, Bytes& payload);
};

expected<VoiceKeys, CryptoError> voice_keys(const Group& group);
expected<void, CryptoError> update_voice_keys(VoiceKeys& keys, const Group& group);

struct SecuredGroup {
  Group group;
  VoiceKeys voice;
  std::map<std::uint32_t, identity::PublicKey> members;

  static expected<SecuredGroup, CryptoError> make(Group group);
};

}  // namespace korvan::mls
