#pragma once
// The RFC 9420 structures this system exchanges, with their encodings. Only
// what the groups here use is modelled: basic credentials, Remove and
// ExternalInit proposals, public and private messages and GroupInfo. There are
// no Welcome messages, key packages, pre-shared keys, Add or Update proposals
// here: members join by external commit and nothing else.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "korvan/base/bytes.hpp"

namespace korvan::mls {

inline constexpr std::uint16_t kVersion = 1;      // mls10
inline constexpr std::uint16_t kCipherSuite = 1;  // MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519
inline constexpr std::uint16_t kCredentialBasic = 1;
inline constexpr std::uint16_t kExtRatchetTree = 2;
inline constexpr std::uint16_t kExtExternalPub = 4;
inline constexpr std::uint16_t kExtExternalSenders = 5;
inline constexpr std::uint16_t kProposalRemove = 3;
inline constexpr std::uint16_t kProposalExternalInit = 6;

// The largest MLS message accepted from outside.
inline constexpr std::size_t kMaxMessageSize = 1u << 20;

enum class WireFormat : std::uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };
enum class SenderType : std::uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };
enum class LeafSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };

struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

// A credential's content: for basic the identity, for x509 the encoded
// certificate list; both are one variable-length vector on the wire.
struct Credential {
  std::uint16_t type = kCredentialBasic;
  Bytes content;
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafSource source = LeafSource::commit;
  Lifetime lifetime;   // key_package only
  Bytes parent_hash;   // commit only
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;

  // LeafNodeTBS; group_id and leaf index enter for update and commit leaves.
  Bytes to_be_signed(ByteSpan group_id, std::uint32_t leaf_index) const;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

using Node = std::variant<LeafNode, ParentNode>;
using OptionalNode = std::optional<Node>;

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

struct Remove {
  std::uint32_t removed = 0;
  bool operator==(const Remove&) const = default;
};
struct ExternalInit {
  Bytes kem_output;
  bool operator==(const ExternalInit&) const = default;
};
using Proposal = std::variant<Remove, ExternalInit>;

struct ProposalRef {
  Bytes value;
  bool operator==(const ProposalRef&) const = default;
};
using ProposalOrRef = std::variant<Proposal, ProposalRef>;

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

struct Sender {
  SenderType type = SenderType::member;
  std::uint32_t leaf_index = 0;  // member and external only
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> body;  // application data, proposal or commit
  bool operator==(const FramedContent&) const = default;

  ContentType content_type() const { return static_cast<ContentType>(body.index() + 1); }
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  bool operator==(const FramedContentAuthData&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

struct GroupContext {
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  bool operator==(const GroupContext&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;

  Bytes to_be_signed() const;
  const Extension* find_extension(std::uint16_t type) const;
};

// Welcome and key packages are never read here; they stay undecoded.
struct OtherMessage {
  WireFormat wire_format;
  bool operator==(const OtherMessage&) const = default;
};

struct MlsMessage {
  std::variant<PublicMessage, PrivateMessage, GroupInfo, OtherMessage> body;
  WireFormat wire_format() const;
};

// Encoders append to the writer.
void encode(ByteWriter& w, const Extension& v);
void encode(ByteWriter& w, const std::vector<Extension>& v);
void encode(ByteWriter& w, const Credential& v);
void encode(ByteWriter& w, const Capabilities& v);
void encode(ByteWriter& w, const LeafNode& v);
void encode(ByteWriter& w, const ParentNode& v);
void encode(ByteWriter& w, const Node& v);
void encode(ByteWriter& w, const HpkeCiphertext& v);
void encode(ByteWriter& w, const UpdatePath& v);
void encode(ByteWriter& w, const Proposal& v);
void encode(ByteWriter& w, const Commit& v);
void encode(ByteWriter& w, const Sender& v);
void encode(ByteWriter& w, const FramedContent& v);
void encode(ByteWriter& w, const FramedContentAuthData& v, ContentType type);
void encode(ByteWriter& w, const PublicMessage& v);
void encode(ByteWriter& w, const PrivateMessage& v);
void encode(ByteWriter& w, const GroupContext& v);
void encode(ByteWriter& w, const GroupInfo& v);
void encode(ByteWriter& w, const MlsMessage& v);
void encode_tree(ByteWriter& w, const std::vector<OptionalNode>& nodes);

template <class T>
Bytes encoded(const T& v) {
  Bytes out;
  ByteWriter w(out);
  encode(w, v);
  return out;
}

// Decoders read one value and leave the reader after it; false on malformed
// input (and on proposal or credential kinds this system does not use).
bool decode(ByteReader& r, Extension& v);
bool decode(ByteReader& r, std::vector<Extension>& v);
bool decode(ByteReader& r, Credential& v);
bool decode(ByteReader& r, Capabilities& v);
bool decode(ByteReader& r, LeafNode& v);
bool decode(ByteReader& r, ParentNode& v);
bool decode(ByteReader& r, Node& v);
bool decode(ByteReader& r, HpkeCiphertext& v);
bool decode(ByteReader& r, UpdatePath& v);
bool decode(ByteReader& r, Proposal& v);
bool decode(ByteReader& r, Commit& v);
bool decode(ByteReader& r, Sender& v);
bool decode(ByteReader& r, FramedContent& v);
bool decode(ByteReader& r, FramedContentAuthData& v, ContentType type);
bool decode(ByteReader& r, PublicMessage& v);
bool decode(ByteReader& r, PrivateMessage& v);
bool decode(ByteReader& r, GroupContext& v);
bool decode(ByteReader& r, GroupInfo& v);
bool decode(ByteReader& r, MlsMessage& v);
// The ratchet_tree extension: trailing blanks refused, then padded out to a
// full tree of a power of two leaves.
bool decode_tree(ByteReader& r, std::vector<OptionalNode>& nodes);

// Decodes the whole span as one value; trailing bytes are refused.
template <class T>
std::optional<T> decode_all(ByteSpan b) {
  if (b.size() > kMaxMessageSize) return std::nullopt;
  ByteReader r(b);
  T v{};
  if (!decode(r, v) || !r.empty()) return std::nullopt;
  return v;
}

}  // namespace korvan::mls
