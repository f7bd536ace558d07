/*
 * Turns MLS structures into wire bytes and back through paired encode and decode overloads on
 * ByteWriter and ByteReader. Large messages are composed of small ones: an MlsMessage wraps a
 * body, framed content carries a sender and a payload, and a commit may carry an update path with
 * a leaf node. An encode and its decode must keep the same field order, because the wire does not
 * name its fields. A decoder returns false at the first bad field and can leave its target half
 * filled, so callers discard the target after a failure. The to_be_signed methods use the same
 * field writers, so a layout change here also changes what signatures cover.
 */
#include "korvan/crypto/mls/messages.hpp"

#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/tree_math.hpp"

namespace korvan::mls {
namespace {

// Both bounds are inclusive: with lo 1 and hi 3, a byte of 0 or 4 fails. v is written even when
// the range check fails, so callers cast it to an enum or branch on it only after a true result.
bool get_u8_enum(ByteReader& r, std::uint8_t& v, std::uint8_t lo, std::uint8_t hi) {
  return r.read_u8(v) && v >= lo && v <= hi;
}

// Holds what the wire form and the signed form of a leaf have in common. The signature is left out
// because to_be_signed produces the very bytes that the signature covers.
void encode_leaf_fields(ByteWriter& w, const LeafNode& v) {
  put_opaque(w, v.encryption_key);
  put_opaque(w, v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  w.u8(static_cast<std::uint8_t>(v.source));
  // The source byte just written tells the reader which field follows: two 64-bit times for
  // key_package, a parent hash for commit, nothing for the remaining value. The branches in decode
  // must stay in step with these.
  if (v.source == LeafSource::key_package) {
    w.u64(v.lifetime.not_before);
    w.u64(v.lifetime.not_after);
  } else if (v.source == LeafSource::commit) {
    put_opaque(w, v.parent_hash);
  }
  encode(w, v.extensions);
}

}  // namespace

void encode(ByteWriter& w, const Extension& v) {
  w.u16(v.type);
  put_opaque(w, v.data);
}
void encode(ByteWriter& w, const std::vector<Extension>& v) {
  put_vector(w, [&](ByteWriter& iw) {
    for (const auto& e : v) encode(iw, e);
  });
}
bool decode(ByteReader& r, Extension& v) { return r.read_u16(v.type) && get_opaque(r, v.data); }
bool decode(ByteReader& r, std::vector<Extension>& v) {
  return get_list(r, v, [](ByteReader& b, Extension& e) { return decode(b, e); });
}

void encode(ByteWriter& w, const Credential& v) {
  w.u16(v.type);
  put_opaque(w, v.content);
}
bool decode(ByteReader& r, Credential& v) {
  if (!r.read_u16(v.type)) return false;
  if (v.type != 1 && v.type != 2) return false;  // only basic and x509 have a known shape
  return get_opaque(r, v.content);
}

// The five lists have the same shape on the wire, so swapping two of them in one direction would
// still decode without an error and silently fill the wrong lists.
void encode(ByteWriter& w, const Capabilities& v) {
  put_u16_list(w, v.versions);
  put_u16_list(w, v.cipher_suites);
  put_u16_list(w, v.extensions);
  put_u16_list(w, v.proposals);
  put_u16_list(w, v.credentials);
}
bool decode(ByteReader& r, Capabilities& v) {
  return get_u16_list(r, v.versions) && get_u16_list(r, v.cipher_suites) && get_u16_list(r, v.extensions) &&
         get_u16_list(r, v.proposals) && get_u16_list(r, v.credentials);
}

void encode(ByteWriter& w, const LeafNode& v) {
  encode_leaf_fields(w, v);
  put_opaque(w, v.signature);
}
// Sets just the fields that the source byte calls for. A lifetime or parent hash already in v
// stays there for other sources, which is why the callers below decode into a fresh LeafNode.
bool decode(ByteReader& r, LeafNode& v) {
  std::uint8_t src;
  if (!get_opaque(r, v.encryption_key) || !get_opaque(r, v.signature_key) || !decode(r, v.credential) ||
      !decode(r, v.capabilities) || !get_u8_enum(r, src, 1, 3))
    return false;
  v.source = static_cast<LeafSource>(src);
  if (v.source == LeafSource::key_package) {
    if (!r.read_u64(v.lifetime.not_before) || !r.read_u64(v.lifetime.not_after)) return false;
  } else if (v.source == LeafSource::commit) {
    if (!get_opaque(r, v.parent_hash)) return false;
  }
  return decode(r, v.extensions) && get_opaque(r, v.signature);
}

// For leaves other than key_package ones, the group id and leaf index are appended, so the
// signature holds for one position in one group. A key package is made before its group is known,
// so both arguments are ignored for it.
Bytes LeafNode::to_be_signed(ByteSpan group_id, std::uint32_t leaf_index) const {
  Bytes out;
  ByteWriter w(out);
  encode_leaf_fields(w, *this);
  if (source != LeafSource::key_package) {
    put_opaque(w, group_id);
    w.u32(leaf_index);
  }
  return out;
}

// Unmerged leaves travel as leaf indices, not node indices: leaf 3 is written as 3, although it
// sits at node 6 of the tree array.
void encode(ByteWriter& w, const ParentNode& v) {
  put_opaque(w, v.encryption_key);
  put_opaque(w, v.parent_hash);
  put_vector(w, [&](ByteWriter& iw) {
    for (auto l : v.unmerged_leaves) iw.u32(l);
  });
}
// Accepts the unmerged leaves in whatever order they arrive. Their sorting and position can be
// judged only with the whole tree, in RatchetTree::unmerged_leaves_valid.
bool decode(ByteReader& r, ParentNode& v) {
  return get_opaque(r, v.encryption_key) && get_opaque(r, v.parent_hash) &&
         get_list(r, v.unmerged_leaves, [](ByteReader& b, std::uint32_t& x) { return b.read_u32(x); });
}

void encode(ByteWriter& w, const Node& v) {
  // The tag comes from the position in the variant: a leaf is alternative 0 and goes out as 1, a
  // parent is alternative 1 and goes out as 2. Reordering the alternatives of Node would change
  // the wire format.
  w.u8(static_cast<std::uint8_t>(v.index() + 1));
  std::visit([&](const auto& n) { encode(w, n); }, v);
}
bool decode(ByteReader& r, Node& v) {
  std::uint8_t t;
  if (!get_u8_enum(r, t, 1, 2)) return false;
  if (t == 1) {
    LeafNode l;
    if (!decode(r, l)) return false;
    v = std::move(l);
  } else {
    ParentNode p;
    if (!decode(r, p)) return false;
    v = std::move(p);
  }
  return true;
}

void encode_tree(ByteWriter& w, const std::vector<OptionalNode>& nodes) {
  // Trailing blanks are not sent. A tree of 7 nodes whose last filled node is at index 4 writes
  // five entries, and decode_tree pads them back to 7. Blanks before that point are written as a
  // zero byte, since an entry's place in the list is its node index.
  std::size_t n = nodes.size();
  while (n > 0 && !nodes[n - 1]) --n;
  put_vector(w, [&](ByteWriter& iw) {
    for (std::size_t i = 0; i < n; ++i) {
      iw.u8(nodes[i] ? 1 : 0);
      if (nodes[i]) encode(iw, *nodes[i]);
    }
  });
}

bool decode_tree(ByteReader& r, std::vector<OptionalNode>& nodes) {
  ByteReader body;
  if (!get_vector(r, body)) return false;
  nodes.clear();
  // The list is bounded by its byte length, not by a count, so entries are read until the body
  // reader is empty. An entry cut off by the end of the body fails in get_presence or decode.
  while (!body.empty()) {
    bool present;
    if (!get_presence(body, present)) return false;
    if (!present) {
      // A blank still takes up a slot. Skipping it would shift the later nodes to wrong indices.
      nodes.emplace_back();
      continue;
    }
    Node n;
    if (!decode(body, n)) return false;
    nodes.emplace_back(std::move(n));
  }
  // A final blank is refused because the encoder trims it, which leaves one accepted encoding for
  // a given tree. An empty list is refused too, so nodes.back() is not reached on an empty vector.
  if (nodes.empty() || !nodes.back()) return false;
  // This bound also limits the padding below: widths have the form 2^k - 1, so the resize reaches
  // at most 2^26 - 1 entries.
  if (nodes.size() > (1u << 25)) return false;
  // Node kinds must match their positions: leaves at even, parents at odd indices.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] && (nodes[i]->index() == 0) != (i % 2 == 0)) return false;
  }
  // Widths run 1, 3, 7, 15, the node counts of full binary trees. Five entries give 1, 3, 7 and
  // are padded with two blanks, while three entries stay at 3.
  std::size_t width = 1;
  while (width < nodes.size()) width = 2 * width + 1;
  nodes.resize(width);
  return true;
}

void encode(ByteWriter& w, const HpkeCiphertext& v) {
  put_opaque(w, v.kem_output);
  put_opaque(w, v.ciphertext);
}
bool decode(ByteReader& r, HpkeCiphertext& v) { return get_opaque(r, v.kem_output) && get_opaque(r, v.ciphertext); }

void encode(ByteWriter& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  // Three writers are nested here. The ciphertexts of a node must go to cw, so that they fall
  // inside that node's own list and the next node's key starts after it.
  put_vector(w, [&](ByteWriter& iw) {
    for (const auto& n : v.nodes) {
      put_opaque(iw, n.encryption_key);
      put_vector(iw, [&](ByteWriter& cw) {
        for (const auto& c : n.encrypted_path_secret) encode(cw, c);
      });
    }
  });
}
// Neither the number of nodes nor the number of ciphertexts per node is compared with a tree, as
// none is known here. The caller that holds the tree has to match them before it uses the path.
bool decode(ByteReader& r, UpdatePath& v) {
  return decode(r, v.leaf_node) && get_list(r, v.nodes, [](ByteReader& b, UpdatePathNode& n) {
           return get_opaque(b, n.encryption_key) &&
                  get_list(b, n.encrypted_path_secret, [](ByteReader& c, HpkeCiphertext& x) { return decode(c, x); });
         });
}

void encode(ByteWriter& w, const Proposal& v) {
  if (const auto* rm = std::get_if<Remove>(&v)) {
    w.u16(kProposalRemove);
    w.u32(rm->removed);
  } else {
    // The else branch covers just ExternalInit. With a third alternative in Proposal, std::get
    // would throw here, so a new kind needs a branch in both encode and decode.
    w.u16(kProposalExternalInit);
    put_opaque(w, std::get<ExternalInit>(v).kem_output);
  }
}
// A proposal has no length in front of its body, so an unknown type cannot be skipped and fails
// the whole message around it. v is assigned after a complete read and keeps its old value on
// failure.
bool decode(ByteReader& r, Proposal& v) {
  std::uint16_t t;
  if (!r.read_u16(t)) return false;
  if (t == kProposalRemove) {
    Remove rm;
    if (!r.read_u32(rm.removed)) return false;
    v = rm;
    return true;
  }
  if (t == kProposalExternalInit) {
    ExternalInit ei;
    if (!get_opaque(r, ei.kem_output)) return false;
    v = std::move(ei);
    return true;
  }
  return false;
}

// Each list entry starts with 1 for a proposal carried inline or 2 for a reference to one sent
// earlier. The optional path follows the list, behind a presence byte.
void encode(ByteWriter& w, const Commit& v) {
  put_vector(w, [&](ByteWriter& iw) {
    for (const auto& p : v.proposals) {
      if (const auto* prop = std::get_if<Proposal>(&p)) {
        iw.u8(1);
        encode(iw, *prop);
      } else {
        iw.u8(2);
        put_opaque(iw, std::get<ProposalRef>(p).value);
      }
    }
  });
  w.u8(v.path ? 1 : 0);
  if (v.path) encode(w, *v.path);
}
bool decode(ByteReader& r, Commit& v) {
  bool ok = get_list(r, v.proposals, [](ByteReader& b, ProposalOrRef& p) {
    std::uint8_t t;
    if (!get_u8_enum(b, t, 1, 2)) return false;
    if (t == 1) {
      Proposal prop;
      if (!decode(b, prop)) return false;
      p = std::move(prop);
    } else {
      ProposalRef ref;
      if (!get_opaque(b, ref.value)) return false;
      p = std::move(ref);
    }
    return true;
  });
  bool present;
  if (!ok || !get_presence(r, present)) return false;
  // Clears the path of a reused Commit, which would otherwise survive when the presence byte says
  // there is none.
  v.path.reset();
  if (present) {
    UpdatePath path;
    if (!decode(r, path)) return false;
    v.path = std::move(path);
  }
  return true;
}

void encode(ByteWriter& w, const Sender& v) {
  w.u8(static_cast<std::uint8_t>(v.type));
  if (v.type == SenderType::member || v.type == SenderType::external) w.u32(v.leaf_index);
}
// The index follows on the wire for member and external senders alone. For the other two types
// leaf_index is set to 0, so a reused Sender does not keep an old index.
bool decode(ByteReader& r, Sender& v) {
  std::uint8_t t;
  if (!get_u8_enum(r, t, 1, 4)) return false;
  v.type = static_cast<SenderType>(t);
  v.leaf_index = 0;
  if (v.type == SenderType::member || v.type == SenderType::external) return r.read_u32(v.leaf_index);
  return true;
}

void encode(ByteWriter& w, const FramedContent& v) {
  put_opaque(w, v.group_id);
  w.u64(v.epoch);
  encode(w, v.sender);
  put_opaque(w, v.authenticated_data);
  // This byte must agree with the branch taken below, since decode picks the body by it: 1 for
  // application bytes, 2 for a proposal, 3 for a commit.
  w.u8(static_cast<std::uint8_t>(v.content_type()));
  if (const auto* app = std::get_if<Bytes>(&v.body)) {
    put_opaque(w, *app);
  } else if (const auto* prop = std::get_if<Proposal>(&v.body)) {
    encode(w, *prop);
  } else {
    encode(w, std::get<Commit>(v.body));
  }
}
bool decode(ByteReader& r, FramedContent& v) {
  std::uint8_t t;
  if (!get_opaque(r, v.group_id) || !r.read_u64(v.epoch) || !decode(r, v.sender) ||
      !get_opaque(r, v.authenticated_data) || !get_u8_enum(r, t, 1, 3))
    return false;
  if (t == 1) {
    Bytes app;
    if (!get_opaque(r, app)) return false;
    v.body = std::move(app);
  } else if (t == 2) {
    Proposal p;
    if (!decode(r, p)) return false;
    v.body = std::move(p);
  } else {
    Commit c;
    if (!decode(r, c)) return false;
    v.body = std::move(c);
  }
  return true;
}

void encode(ByteWriter& w, const FramedContentAuthData& v, ContentType type) {
  put_opaque(w, v.signature);
  if (type == ContentType::commit) put_opaque(w, v.confirmation_tag);
}
// The content type is not part of these bytes, so the caller has to supply it from content that
// was decoded earlier. Other types than commit end after the signature, and their confirmation tag
// is left empty.
bool decode(ByteReader& r, FramedContentAuthData& v, ContentType type) {
  if (!get_opaque(r, v.signature)) return false;
  v.confirmation_tag.clear();
  return type != ContentType::commit || get_opaque(r, v.confirmation_tag);
}

void encode(ByteWriter& w, const PublicMessage& v) {
  encode(w, v.content);
  encode(w, v.auth, v.content.content_type());
  if (v.content.sender.type == SenderType::member) put_opaque(w, v.membership_tag);
}
// The content has to be decoded first: its type decides whether a confirmation tag follows, and
// its sender decides whether a membership tag ends the message. Reading these in another order
// would misplace the rest of the input.
bool decode(ByteReader& r, PublicMessage& v) {
  if (!decode(r, v.content) || !decode(r, v.auth, v.content.content_type())) return false;
  v.membership_tag.clear();
  return v.content.sender.type != SenderType::member || get_opaque(r, v.membership_tag);
}

void encode(ByteWriter& w, const PrivateMessage& v) {
  put_opaque(w, v.group_id);
  w.u64(v.epoch);
  w.u8(static_cast<std::uint8_t>(v.content_type));
  put_opaque(w, v.authenticated_data);
  put_opaque(w, v.encrypted_sender_data);
  put_opaque(w, v.ciphertext);
}
// Reads the outer frame and decrypts nothing. The content type is in the clear, while sender data
// and payload remain opaque bytes for a later step.
bool decode(ByteReader& r, PrivateMessage& v) {
  std::uint8_t t;
  if (!get_opaque(r, v.group_id) || !r.read_u64(v.epoch) || !get_u8_enum(r, t, 1, 3)) return false;
  v.content_type = static_cast<ContentType>(t);
  return get_opaque(r, v.authenticated_data) && get_opaque(r, v.encrypted_sender_data) &&
         get_opaque(r, v.ciphertext);
}

void encode(ByteWriter& w, const GroupContext& v) {
  w.u16(kVersion);
  w.u16(v.cipher_suite);
  put_opaque(w, v.group_id);
  w.u64(v.epoch);
  put_opaque(w, v.tree_hash);
  put_opaque(w, v.confirmed_transcript_hash);
  encode(w, v.extensions);
}
// The version is checked against kVersion and then dropped. The encoder writes the constant again,
// so a context with another version cannot be carried through.
bool decode(ByteReader& r, GroupContext& v) {
  std::uint16_t version;
  return r.read_u16(version) && version == kVersion && r.read_u16(v.cipher_suite) && get_opaque(r, v.group_id) &&
         r.read_u64(v.epoch) && get_opaque(r, v.tree_hash) && get_opaque(r, v.confirmed_transcript_hash) &&
         decode(r, v.extensions);
}

// Covers everything in a GroupInfo except the signature. encode writes these same bytes and
// appends the signature, which keeps the signed form and the wire form identical.
Bytes GroupInfo::to_be_signed() const {
  Bytes out;
  ByteWriter w(out);
  encode(w, group_context);
  encode(w, extensions);
  put_opaque(w, confirmation_tag);
  w.u32(signer);
  return out;
}
// Returns the first match if a type occurs twice, and null if it is absent. The pointer refers
// into extensions and is invalid once that vector changes.
const Extension* GroupInfo::find_extension(std::uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}
void encode(ByteWriter& w, const GroupInfo& v) {
  // Written raw, without a length in front, because decode reads the fields of the GroupInfo
  // directly from the stream.
  w.bytes(v.to_be_signed());
  put_opaque(w, v.signature);
}
bool decode(ByteReader& r, GroupInfo& v) {
  return decode(r, v.group_context) && decode(r, v.extensions) && get_opaque(r, v.confirmation_tag) &&
         r.read_u32(v.signer) && get_opaque(r, v.signature);
}

// The case numbers follow the order of alternatives in body: public, private, group info, other.
// Moving an alternative means changing this switch as well.
WireFormat MlsMessage::wire_format() const {
  switch (body.index()) {
    case 0: return WireFormat::public_message;
    case 1: return WireFormat::private_message;
    case 2: return WireFormat::group_info;
    default: return std::get<OtherMessage>(body).wire_format;
  }
}
// For an OtherMessage just the version and wire format are written, since that type keeps no
// payload when it is decoded.
void encode(ByteWriter& w, const MlsMessage& v) {
  w.u16(kVersion);
  w.u16(static_cast<std::uint16_t>(v.wire_format()));
  if (const auto* pub = std::get_if<PublicMessage>(&v.body)) encode(w, *pub);
  else if (const auto* priv = std::get_if<PrivateMessage>(&v.body)) encode(w, *priv);
  else if (const auto* gi = std::get_if<GroupInfo>(&v.body)) encode(w, *gi);
}
bool decode(ByteReader& r, MlsMessage& v) {
  std::uint16_t version, wf;
  if (!r.read_u16(version) || version != kVersion || !r.read_u16(wf)) return false;
  switch (static_cast<WireFormat>(wf)) {
    case WireFormat::public_message: {
      PublicMessage m;
      if (!decode(r, m)) return false;
      v.body = std::move(m);
      return true;
    }
    case WireFormat::private_message: {
      PrivateMessage m;
      if (!decode(r, m)) return false;
      v.body = std::move(m);
      return true;
    }
    case WireFormat::group_info: {
      GroupInfo m;
      if (!decode(r, m)) return false;
      v.body = std::move(m);
      return true;
    }
    case WireFormat::welcome:
    case WireFormat::key_package:
      v.body = OtherMessage{static_cast<WireFormat>(wf)};
      // Welcome and key package messages are recognised but not parsed. The rest of the input is
      // consumed so that a check for leftover bytes passes, and a caller that needs the contents
      // must keep the original bytes.
      r.skip(r.remaining());
      return true;
    default:
      return false;
  }
}

}  // namespace korvan::mls
