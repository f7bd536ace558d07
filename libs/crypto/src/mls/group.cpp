/*
 * Keeps one member's view of an MLS group and moves it from epoch to epoch. A State holds the
 * tree, context, secrets, private keys and leaf identities of one epoch; create, join_external,
 * commit_removes and apply_commit each build a new one beside the old, so a failed step leaves the
 * group as it was. receive() checks a commit and installs the result through enter(), which may
 * keep the outgoing epoch for late messages. Our own commit waits in pending_ until it comes back
 * through receive().
 */
#include "korvan/crypto/mls/group.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "korvan/crypto/hpke/hpke.hpp"
#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/framing.hpp"
#include "korvan/crypto/mls/suite.hpp"
#include "korvan/crypto/mls/tree_math.hpp"

namespace korvan::mls {
namespace {

namespace tm = tree_math;

constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";

// These lists have to satisfy check_leaf, which demands this version, this suite and the leaf's
// own credential type. No extensions are listed, so our leaves may carry only the default types.
Capabilities our_capabilities() {
  Capabilities c;
  c.versions = {kVersion};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {kCredentialBasic};
  return c;
}

bool is_default_extension(std::uint16_t t) { return t >= 1 && t <= 5; }

// A nonzero option stands in for the clock, and 0 means system time.
std::uint64_t now_seconds(const GroupOptions& o) {
  if (o.now_seconds) return o.now_seconds;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Bytes sign_leaf(const LeafNode& leaf, ByteSpan sk, ByteSpan group_id, std::uint32_t index) {
  return suite::sign_with_label(sk, "LeafNodeTBS", leaf.to_be_signed(group_id, index));
}

// Forgets the private keys of nodes that are now blank or were replaced on
// the committer's direct path.
void prune_private_keys(const RatchetTree& tree, std::uint32_t committer, std::map<std::uint32_t, Bytes>& keys) {
  // Leaf n is node 2 * n in the array form of the tree, so the committer's direct path starts from
  // its doubled index.
  const auto path = tree_math::direct_path(2 * committer, tree.leaf_count());
  for (auto it = keys.begin(); it != keys.end();) {
    const bool replaced = std::find(path.begin(), path.end(), it->first) != path.end();
    // The bound is tested before blank(), because a truncated tree may no longer have the node.
    // The key is wiped before its entry is erased.
    if (replaced || it->first >= tree.node_count() || tree.blank(it->first)) {
      suite::wipe(it->second);
      it = keys.erase(it);
    } else {
      ++it;
    }
  }
}

Bytes encode_message(MlsMessage m) { return encoded(m); }

// Whether a key of the update path is already in the tree (outside the
// committer's leaf): one pass over the tree, on 8-byte prefixes first.
bool path_repeats_a_key(const RatchetTree& tree, std::uint32_t committer, const UpdatePath& path) {
  // Packs up to 8 leading bytes into an integer, so most nodes are dismissed by one integer
  // comparison. The full keys are compared only when the prefixes agree.
  auto prefix = [](const Bytes& k) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8 && i < k.size(); ++i) v = (v << 8) | k[i];
    return v;
  };
  std::vector<std::uint64_t> fresh;
  fresh.reserve(path.nodes.size());
  for (const auto& n : path.nodes) fresh.push_back(prefix(n.encryption_key));
  for (std::uint32_t x = 0; x < tree.node_count(); ++x) {
    if (x == 2 * committer) continue;
    const Bytes* k = tree.encryption_key(x);
    if (!k) continue;
    const auto p = prefix(*k);
    for (std::size_t i = 0; i < fresh.size(); ++i)
      if (fresh[i] == p && path.nodes[i].encryption_key == *k) return true;
  }
  return false;
}

// A leaf beyond the list gives an empty span, which successor_identity reads as no recorded
// identity and answers with a full check.
ByteSpan identity_at(const std::vector<Bytes>& identities, std::uint32_t leaf) {
  return leaf < identities.size() ? ByteSpan(identities[leaf]) : ByteSpan{};
}

// For every leaf, the first other leaf with the same signature or encryption
// key, found by sorting instead of comparing every pair.
std::vector<std::optional<std::uint32_t>> repeated_keys(const RatchetTree& tree) {
  const auto n = tree.leaf_count();
  std::vector<std::optional<std::uint32_t>> first_other(n);
  // The spans point into the tree's own nodes, so the tree must stay unchanged while this list is
  // in use.
  std::vector<std::pair<ByteSpan, std::uint32_t>> keys;
  keys.reserve(n);
  // The first pass compares signature keys and the second encryption keys; the two kinds are not
  // compared with each other.
  for (int kind = 0; kind < 2; ++kind) {
    keys.clear();
    for (std::uint32_t l = 0; l < n; ++l)
      if (const auto* leaf = tree.leaf(l)) keys.emplace_back(kind == 0 ? leaf->signature_key : leaf->encryption_key, l);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      if (std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end())) return true;
      if (std::lexicographical_compare(b.first.begin(), b.first.end(), a.first.begin(), a.first.end())) return false;
      return a.second < b.second;
    });
    for (std::size_t i = 0; i < keys.size();) {
      std::size_t j = i + 1;
      while (j < keys.size() && std::equal(keys[j].first.begin(), keys[j].first.end(), keys[i].first.begin(), keys[i].first.end())) ++j;
      // Within a run of equal keys the first leaf is paired with the second, and the others with
      // the first. If leaves 2, 5 and 7 share a key, the entries become 5, 2 and 2.
      for (std::size_t k = i; j - i > 1 && k < j; ++k) {
        const auto other = k == i ? keys[i + 1].second : keys[i].second;
        auto& f = first_other[keys[k].second];
        // A leaf may repeat one leaf's signature key and another's encryption key; the lower index
        // is kept.
        if (!f || other < *f) f = other;
      }
      i = j;
    }
  }
  return first_other;
}

// `repeats`: the first other leaf with the same keys, when the caller has looked already.
Result<void> check_leaf(const RatchetTree& tree, ByteSpan group_id, std::uint32_t index, const LeafNode& node,
                        const IdentityRules& rules, bool check_member,
                        const std::optional<std::uint32_t>* repeats) {
  if (check_member)
    if (auto r = rules.validate_member(node); !r) return r;
  if (!suite::verify_with_label(node.signature_key, "LeafNodeTBS", node.to_be_signed(group_id, index), node.signature))
    return fail(fmt::format("invalid leaf node signature at leaf {}", index));
  const auto& caps = node.capabilities;
  auto has = [](const std::vector<std::uint16_t>& v, std::uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  if (!has(caps.versions, kVersion) || !has(caps.cipher_suites, kCipherSuite) ||
      !has(caps.credentials, node.credential.type))
    return fail(fmt::format("leaf {} lacks required capabilities", index));
  for (const auto& e : node.extensions)
    if (!is_default_extension(e.type) && !has(caps.extensions, e.type))
      return fail(fmt::format("leaf {} carries an extension it does not list", index));
  // A null pointer means nobody has looked, so the loop below scans the leaves. A pointer to an
  // empty optional means the search was made and found nothing.
  if (repeats) {
    if (*repeats) return fail(fmt::format("leaf {} repeats the keys of leaf {}", index, **repeats));
    return {};
  }
  for (std::uint32_t l = 0; l < tree.leaf_count(); ++l) {
    if (l == index) continue;
    const auto* other = tree.leaf(l);
    if (!other) continue;
    if (other->signature_key == node.signature_key || other->encryption_key == node.encryption_key)
      return fail(fmt::format("leaf {} repeats the keys of leaf {}", index, l));
  }
  return {};
}

}  // namespace

// Checks a single leaf, comparing its keys with those of the other leaves by a linear scan. The
// leaf at index itself is skipped, so the node may already be in place.
Result<void> validate_leaf(const RatchetTree& tree, ByteSpan group_id, std::uint32_t index, const LeafNode& node,
                           const IdentityRules& rules, bool check_member) {
  return check_leaf(tree, group_id, index, node, rules, check_member, nullptr);
}

Result<void> validate_tree(const RatchetTree& tree, ByteSpan group_id, const IdentityRules& rules,
                           bool check_members) {
  // Computed once for the whole tree and handed to check_leaf, which would otherwise rescan all
  // leaves for each leaf.
  const auto repeats = repeated_keys(tree);
  for (std::uint32_t l = 0; l < tree.leaf_count(); ++l) {
    if (const auto* leaf = tree.leaf(l))
      if (auto r = check_leaf(tree, group_id, l, *leaf, rules, check_members, &repeats[l]); !r) return r;
  }
  std::vector<ByteSpan> keys;
  // Parent nodes have odd indices, hence the step of 2 from 1. Sorting their keys puts equal ones
  // side by side, so comparing neighbours finds a repeat.
  for (std::uint32_t p = 1; p < tree.node_count(); p += 2)
    if (const auto* n = tree.parent(p)) keys.push_back(n->encryption_key);
  std::sort(keys.begin(), keys.end(), [](ByteSpan a, ByteSpan b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); });
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (std::equal(keys[i - 1].begin(), keys[i - 1].end(), keys[i].begin(), keys[i].end())) return fail("repeated encryption key in the tree");
  if (!tree.unmerged_leaves_valid()) return fail("invalid unmerged leaves");
  if (!tree.parent_hashes_valid()) return fail("invalid parent hash");
  return {};
}

// Gives the leaf's whole path new keys and encrypts the path secrets to the rest of the group. It
// changes the tree in place, and provisional must already carry the new epoch; its tree hash is
// filled in here and returned as out.tree_hash.
Result<CreatedPath> create_path(RatchetTree& tree, std::uint32_t leaf, ByteSpan leaf_private,
                                ByteSpan signature_private, GroupContext provisional) {
  CreatedPath out;
  // A copy, because tree.leaf points into the tree that the next lines change.
  LeafNode node = *tree.leaf(leaf);
  tree.blank_path(leaf);
  const auto fdp = tree.filtered_direct_path(leaf);
  std::vector<Bytes> path_secrets;
  std::vector<Bytes> publics;
  Bytes ps = suite::random(suite::kNh);
  for (const auto& step : fdp) {
    // Each path secret yields two things: a node secret for this node's key pair, and the path
    // secret of the next node up. Whoever learns one can therefore derive those above it, but not
    // those below.
    Bytes node_secret = suite::derive_secret(ps, "node");
    auto kp = hpke::derive_key_pair(node_secret);
    suite::wipe(node_secret);
    publics.push_back(kp.public_key);
    out.private_keys[step.node] = std::move(kp.private_key);
    path_secrets.push_back(ps);
    ps = suite::derive_secret(ps, "path");
  }
  // What remains after the last step is the commit secret. With no steps, as in a group of one, it
  // is the random starting value.
  out.commit_secret = std::move(ps);
  out.private_keys[2 * leaf] = Bytes(leaf_private.begin(), leaf_private.end());

  node.source = LeafSource::commit;
  // The steps from here build on one another. The parent hash goes into the leaf, the leaf is
  // signed, the signed leaf enters the tree, the tree hash goes into the context, and the context
  // is bound into the ciphertexts. Swapping any two would give receivers different bytes.
  node.parent_hash = tree.merge_path(leaf, publics);
  node.signature = sign_leaf(node, signature_private, provisional.group_id, leaf);
  tree.set_leaf(leaf, node);
  provisional.tree_hash = tree.tree_hash();
  out.tree_hash = provisional.tree_hash;
  const Bytes ctx = encoded(provisional);

  out.path.leaf_node = node;
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    UpdatePathNode upn;
    upn.encryption_key = publics[i];
    // One ciphertext for each node in the resolution, in resolution order. decrypt_path relies on
    // that order to find its ciphertext by position.
    for (auto r : tree.resolution(fdp[i].copath)) {
      auto ct = suite::encrypt_with_label(*tree.encryption_key(r), "UpdatePathNode", ctx, path_secrets[i]);
      if (!ct) return fail("path secret encryption failed");
      upn.encrypted_path_secret.push_back(std::move(*ct));
    }
    out.path.nodes.push_back(std::move(upn));
  }
  for (auto& s : path_secrets) suite::wipe(s);
  return out;
}

// Applies the public half of an update path. The counts are checked before the tree is touched,
// but a parent hash mismatch shows up only after the merge, so callers pass a tree they can throw
// away, as apply_commit and next_tree do.
Result<void> merge_path(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path) {
  const auto fdp = tree.filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size()) return fail("update path has the wrong length");
  for (std::size_t i = 0; i < fdp.size(); ++i)
    if (path.nodes[i].encrypted_path_secret.size() != tree.resolution(fdp[i].copath).size())
      return fail("update path node has the wrong number of ciphertexts");
  std::vector<Bytes> publics;
  for (const auto& n : path.nodes) publics.push_back(n.encryption_key);
  tree.set_leaf(sender, path.leaf_node);
  const Bytes ph = tree.merge_path(sender, publics);
  if (ph != path.leaf_node.parent_hash) return fail("invalid parent hash in update path");
  return {};
}

// Recovers the commit secret from the path and stores the new private keys on the way. In a full
// four-leaf tree with sender 0 and receiver 2, the first step covers leaf 1 and is skipped; the
// second covers leaves 2 and 3, so its secret is decrypted and the root's key is stored.
Result<Bytes> decrypt_path(const RatchetTree& merged, std::uint32_t sender, const UpdatePath& path,
                           std::uint32_t receiver, std::map<std::uint32_t, Bytes>& private_keys, ByteSpan context) {
  const auto fdp = merged.filtered_direct_path(sender);
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    if (!tm::in_subtree(2 * receiver, fdp[i].copath)) continue;
    const auto res = merged.resolution(fdp[i].copath);
    for (std::size_t j = 0; j < res.size(); ++j) {
      auto key = private_keys.find(res[j]);
      // The resolution can list several nodes below this copath node. The ones whose private key
      // we lack belong to other members, so the search goes on to the next.
      if (key == private_keys.end()) continue;
      const auto& ct = path.nodes[i].encrypted_path_secret[j];
      auto ps = suite::decrypt_with_label(key->second, "UpdatePathNode", context, ct.kem_output, ct.ciphertext,
                                          *merged.encryption_key(res[j]));
      if (!ps) return fail("path secret decryption failed");
      Bytes secret = std::move(*ps);
      // Climbs from the node where the secret was received to the top of the path. Each derived
      // public key must equal the one sent, so a sender cannot give some members a key that
      // differs from the published one.
      for (std::size_t k = i; k < fdp.size(); ++k) {
        Bytes node_secret = suite::derive_secret(secret, "node");
        auto kp = hpke::derive_key_pair(node_secret);
        suite::wipe(node_secret);
        if (kp.public_key != path.nodes[k].encryption_key) return fail("path secret does not match public key");
        private_keys[fdp[k].node] = std::move(kp.private_key);
        Bytes next = suite::derive_secret(secret, "path");
        suite::wipe(secret);
        secret = std::move(next);
      }
      // After the last step, secret has been advanced once more and is the same commit secret that
      // create_path kept.
      return secret;
    }
    return fail("no private key for the update path");
  }
  return fail("receiver not covered by the update path");
}

// Leaves out the signature, which can only be made once the remaining fields are set. The source
// is commit; create() changes it for the first leaf.
LeafNode Group::fresh_leaf(Bytes encryption_key) const {
  LeafNode leaf;
  leaf.encryption_key = std::move(encryption_key);
  leaf.signature_key = signer_.identity.signature_key;
  leaf.credential = signer_.identity.credential;
  leaf.capabilities = our_capabilities();
  leaf.source = LeafSource::commit;
  return leaf;
}

Result<Group> Group::create(const Signer& signer, ByteSpan group_id, const IdentityRules& rules,
                            const GroupOptions& options) {
  Group g(signer, rules, options);
  auto kp = hpke::derive_key_pair(suite::random(32));
  LeafNode leaf = g.fresh_leaf(kp.public_key);
  leaf.source = LeafSource::key_package;
  const auto now = now_seconds(options);
  leaf.lifetime = {now, now + options.lifetime_seconds};
  // The founder's leaf has index 0 and is signed last, after its source and lifetime are in place.
  leaf.signature = sign_leaf(leaf, signer.signature_private, group_id, 0);
  auto identity = rules.identity(leaf);
  KORVAN_TRY(identity);

  State st;
  st.tree = RatchetTree({Node(leaf)});
  st.context.group_id.assign(group_id.begin(), group_id.end());
  st.context.epoch = 0;
  st.context.tree_hash = st.tree.tree_hash();
  st.secrets = EpochSecrets::from_epoch_secret(suite::random(suite::kNh));
  // No commit exists yet, so the confirmed transcript hash is whatever a new context holds.
  // Tagging it gives the interim hash from which the first commit continues the chain.
  const Bytes tag = suite::mac(st.secrets.confirmation_key, st.context.confirmed_transcript_hash);
  st.interim_transcript_hash = framing::interim_transcript_hash(st.context.confirmed_transcript_hash, tag);
  // Private keys are filed by node index, not leaf index; for leaf 0 both are 0.
  st.private_keys[0] = std::move(kp.private_key);
  st.identities.push_back(std::move(*identity));
  g.st_ = std::move(st);
  // Reads from g.st_, so the state has to be installed before this line.
  g.secret_tree_ = SecretTree(g.st_.secrets.encryption_secret, g.st_.tree.leaf_count());
  return g;
}

// Packs what an outsider needs to join by itself: the context, the external public key, the whole
// tree and the confirmation tag, all signed with this member's key.
Result<Bytes> Group::group_info() const {
  if (!st_.active) return fail("group is not active");
  GroupInfo gi;
  gi.group_context = st_.context;
  Bytes ext_pub;
  ByteWriter w(ext_pub);
  put_opaque(w, st_.secrets.external_public());
  gi.extensions.push_back({kExtExternalPub, std::move(ext_pub)});
  Bytes tree;
  ByteWriter tw(tree);
  st_.tree.encode(tw);
  gi.extensions.push_back({kExtRatchetTree, std::move(tree)});
  gi.confirmation_tag = suite::mac(st_.secrets.confirmation_key, st_.context.confirmed_transcript_hash);
  gi.signer = st_.own_leaf;
  gi.signature = suite::sign_with_label(signer_.signature_private, "GroupInfoTBS", gi.to_be_signed());
  return encode_message(MlsMessage{std::move(gi)});
}

// Joins from a GroupInfo without help from a member: it verifies the info, adds a leaf of our own,
// and makes the commit that tells the members. The group returned is already in the new epoch,
// while the members get there by processing the commit.
Result<Group::Joined> Group::join_external(const Signer& signer, ByteSpan message, const IdentityRules& rules,
                                           std::optional<std::uint32_t> resync_remove, const GroupOptions& options) {
  auto msg = decode_all<MlsMessage>(message);
  if (!msg) return fail("serialization error");
  const auto* gi = std::get_if<GroupInfo>(&msg->body);
  if (!gi) return fail("expected a GroupInfo message");
  const auto& old_ctx = gi->group_context;
  if (old_ctx.cipher_suite != kCipherSuite) return fail("unsupported cipher suite");
  for (const auto& e : old_ctx.extensions) {
    if (e.type == kExtExternalSenders) {
      ByteReader r(e.data);
      ByteReader list;
      if (!get_vector(r, list) || !r.empty()) return fail("serialization error");
      while (!list.empty()) {
        // The entry is cut out as raw bytes by measuring what the decoder consumed. If 100 bytes
        // remained before and 60 after, the entry is the first 40.
        const ByteSpan start = list.rest();
        Bytes key;
        Credential cred;
        if (!get_opaque(list, key) || !decode(list, cred)) return fail("serialization error");
        const ByteSpan entry = start.first(start.size() - list.remaining());
        KORVAN_TRY(rules.validate_external_sender(entry));
      }
    } else {
      return fail(fmt::format("unsupported group context extension {}", e.type));
    }
  }
  const auto* ext_pub = gi->find_extension(kExtExternalPub);
  if (!ext_pub) return fail("GroupInfo lacks external_pub");
  const auto* ext_tree = gi->find_extension(kExtRatchetTree);
  if (!ext_tree) return fail("GroupInfo lacks ratchet_tree");
  Bytes external_pub;
  {
    ByteReader r(ext_pub->data);
    if (!get_opaque(r, external_pub) || !r.empty()) return fail("serialization error");
  }
  std::vector<OptionalNode> nodes;
  {
    ByteReader r(ext_tree->data);
    if (!decode_tree(r, nodes) || !r.empty()) return fail("serialization error");
  }
  RatchetTree tree(std::move(nodes));
  // The tree arrives as an extension of its own. Matching its hash ties it to the context, whose
  // group id, epoch and hashes are used from here on.
  if (tree.tree_hash() != old_ctx.tree_hash) return fail("tree hash does not match the GroupInfo");
  const auto* signer_leaf = tree.leaf(gi->signer);
  if (!signer_leaf) return fail("GroupInfo signer is not a member");
  if (!suite::verify_with_label(signer_leaf->signature_key, "GroupInfoTBS", gi->to_be_signed(), gi->signature))
    return fail("invalid GroupInfo signature");
  // The identity rules run once per leaf; their answers also find an earlier leaf of ours.
  std::vector<std::pair<std::uint32_t, Bytes>> identities;
  for (std::uint32_t l = 0; l < tree.leaf_count(); ++l) {
    const auto* other = tree.leaf(l);
    if (!other) continue;
    auto id = rules.identity(*other);
    KORVAN_TRY(id);
    identities.emplace_back(l, std::move(*id));
  }
  // Passes false for the member check, since rules.identity has just run on these leaves.
  KORVAN_TRY(validate_tree(tree, old_ctx.group_id, rules, false));

  Group g(signer, rules, options);
  auto kp = hpke::derive_key_pair(suite::random(32));
  LeafNode leaf = g.fresh_leaf(kp.public_key);
  auto own_identity = rules.identity(leaf);
  KORVAN_TRY(own_identity);

  std::vector<ProposalOrRef> proposals;
  if (resync_remove) {
    const auto* old = tree.leaf(*resync_remove);
    if (!old) return fail(fmt::format("no member at leaf {}", *resync_remove));
    // A leaf may be replaced only by one of the same identity, so a rejoin cannot push out another
    // person.
    KORVAN_TRY(rules.valid_successor(*old, leaf));
    tree.remove_leaf(*resync_remove);
  }
  for (const auto& [l, id] : identities) {
    if (resync_remove && l == *resync_remove) continue;
    if (id == *own_identity) {
      auto e = crypto::CryptoError::mls(fmt::format("identity already in the group at leaf {}", l));
      // The index travels with the error, so the caller can try again with this leaf as
      // resync_remove.
      e.duplicate_leaf = l;
      return unexpected(e);
    }
  }

  // Encapsulates to the group's external public key. The exported secret takes the place of the
  // previous epoch's init secret, which a newcomer does not have; members recover it from
  // sender->enc in apply_commit.
  auto sender = hpke::setup_base_s(external_pub, {});
  if (!sender) return fail("invalid external_pub");
  Bytes init_secret = sender->context.export_secret(as_bytes(kExternalInitLabel), suite::kNh);
  proposals.push_back(Proposal(ExternalInit{sender->enc}));
  if (resync_remove) proposals.push_back(Proposal(Remove{*resync_remove}));

  const std::uint32_t own = tree.add_leaf(leaf);
  GroupContext provisional = old_ctx;
  // Holds the new epoch but still the old transcript hash. The path secrets are encrypted under
  // this form, because the new transcript hash depends on the commit that carries them.
  provisional.epoch += 1;
  auto path = create_path(tree, own, kp.private_key, signer.signature_private, provisional);
  KORVAN_TRY(path);

  FramedContent content;
  content.group_id = old_ctx.group_id;
  // The commit is framed in the epoch it ends, so content and signature use the old context.
  content.epoch = old_ctx.epoch;
  content.sender = {SenderType::new_member_commit, 0};
  content.body = Commit{proposals, path->path};
  FramedContentAuthData auth;
  // Signed before the confirmation tag exists. The order is forced: the signature enters the
  // transcript hash, the hash enters the key schedule, and the key schedule yields the tag.
  auth.signature = framing::sign_content(signer.signature_private, WireFormat::public_message, content, &old_ctx);

  // A newcomer has no stored interim hash, so it is rebuilt from the confirmed hash and the tag in
  // the GroupInfo.
  const Bytes interim_before =
      framing::interim_transcript_hash(old_ctx.confirmed_transcript_hash, gi->confirmation_tag);
  State st;
  st.tree = std::move(tree);
  st.context = provisional;
  st.context.tree_hash = path->tree_hash;
  st.context.confirmed_transcript_hash =
      framing::confirmed_transcript_hash(interim_before, WireFormat::public_message, content, auth.signature);
  st.secrets = EpochSecrets::derive(init_secret, path->commit_secret, {}, encoded(st.context));
  suite::wipe(init_secret);
  auth.confirmation_tag = suite::mac(st.secrets.confirmation_key, st.context.confirmed_transcript_hash);
  st.interim_transcript_hash =
      framing::interim_transcript_hash(st.context.confirmed_transcript_hash, auth.confirmation_tag);
  st.private_keys = std::move(path->private_keys);
  st.own_leaf = own;
  // The list is indexed by leaf and as long as the tree is wide, with empty entries for blank
  // leaves. The replaced leaf's old identity is skipped, and the size test covers a tree that
  // shrank when that leaf was removed.
  st.identities.assign(st.tree.leaf_count(), {});
  for (auto& [l, id] : identities)
    if (!(resync_remove && l == *resync_remove) && l < st.identities.size()) st.identities[l] = std::move(id);
  st.identities[own] = std::move(*own_identity);

  // The membership tag stays empty, since it needs a key of the old epoch. receive_public asks for
  // one from member senders only.
  PublicMessage pub{std::move(content), std::move(auth), {}};
  Bytes commit = encode_message(MlsMessage{std::move(pub)});
  g.st_ = std::move(st);
  g.secret_tree_ = SecretTree(g.st_.secrets.encryption_secret, g.st_.tree.leaf_count());
  return Joined{std::move(g), std::move(commit)};
}

Result<Bytes> Group::encrypt(ByteSpan data) {
  if (!st_.active) return fail("group is not active");
  // Removals that were received but not yet committed block new application data. A commit has to
  // settle them first, and enter() then clears the list.
  if (!proposals_.empty()) return fail("commit required");
  auto m = framing::protect_application(st_.context, secret_tree_, st_.secrets.sender_data_secret,
                                        signer_.signature_private, st_.own_leaf, data);
  if (!m) return fail("encryption failed");
  return encode_message(MlsMessage{std::move(*m)});
}

// Builds a commit that removes the given leaves and renews our own path, but does not enter the
// new epoch. The result waits in pending_ until receive() is handed this same commit.
Result<Bytes> Group::commit_removes(const std::vector<std::uint32_t>& leaves) {
  if (!st_.active) return fail("group is not active");
  std::vector<ProposalOrRef> list;
  std::set<std::uint32_t> removed;
  for (auto l : leaves) {
    // Keeps the doubled index below within 32 bits: 0xFFFFFF * 2 is 33554430.
    if (l > 0xFFFFFF) return fail(fmt::format("invalid tree index {}", l));
    if (2ull * l >= st_.tree.node_count()) return fail(fmt::format("invalid node index {}", 2ull * l));
    if (st_.tree.blank(2 * l)) return fail(fmt::format("no member at leaf {}", l));
    if (l == st_.own_leaf) return fail("a commit cannot remove its committer");
    // A leaf named twice gets one proposal, because receivers refuse a commit that removes a leaf
    // twice.
    if (removed.insert(l).second) list.push_back(Proposal(Remove{l}));
  }
  // Proposals received in this epoch go in by reference.
  for (const auto& [ref, stored] : proposals_) {
    const auto* rm = std::get_if<Remove>(&stored.proposal);
    // Skips proposals this commit cannot carry: our own removal, a leaf already blank, or one
    // already on the list.
    if (!rm || rm->removed == st_.own_leaf || st_.tree.blank(2 * rm->removed) || removed.count(rm->removed)) continue;
    removed.insert(rm->removed);
    list.insert(list.begin(), ProposalRef{ref});
  }

  // Work goes on in a copy. st_ stays the current epoch, still able to encrypt and receive, in
  // case another member's commit is accepted first.
  State st = st_;
  for (auto l : removed) {
    st.tree.blank_leaf(l);
    st.identities[l].clear();
  }
  st.tree.truncate();
  // Kept equal to the leaf count after truncate(), as lookups by leaf index expect.
  st.identities.resize(st.tree.leaf_count());
  auto kp = hpke::derive_key_pair(suite::random(32));
  LeafNode leaf = *st.tree.leaf(st.own_leaf);
  leaf.encryption_key = kp.public_key;
  leaf.capabilities = our_capabilities();
  st.tree.set_leaf(st.own_leaf, leaf);
  GroupContext provisional = st_.context;
  provisional.epoch += 1;
  auto path = create_path(st.tree, st.own_leaf, kp.private_key, signer_.signature_private, provisional);
  KORVAN_TRY(path);

  FramedContent content;
  content.group_id = st_.context.group_id;
  content.epoch = st_.context.epoch;
  content.sender = {SenderType::member, st_.own_leaf};
  content.body = Commit{list, path->path};
  FramedContentAuthData auth;
  auth.signature = framing::sign_content(signer_.signature_private, WireFormat::public_message, content, &st_.context);

  st.context = provisional;
  st.context.tree_hash = path->tree_hash;
  st.context.confirmed_transcript_hash = framing::confirmed_transcript_hash(
      st_.interim_transcript_hash, WireFormat::public_message, content, auth.signature);
  // Mixes the old epoch's init secret with the fresh commit secret, so the result needs both
  // earlier membership and the new path.
  st.secrets = EpochSecrets::derive(st_.secrets.init_secret, path->commit_secret, {}, encoded(st.context));
  auth.confirmation_tag = suite::mac(st.secrets.confirmation_key, st.context.confirmed_transcript_hash);
  st.interim_transcript_hash =
      framing::interim_transcript_hash(st.context.confirmed_transcript_hash, auth.confirmation_tag);
  // Replaced as a whole: create_path returned new keys for our leaf and the path nodes above it.
  st.private_keys = std::move(path->private_keys);

  PublicMessage pub;
  // Uses the old epoch's key and context, which are what receivers still hold when the commit
  // reaches them. It must come after the confirmation tag is set and before content is moved away.
  pub.membership_tag = framing::membership_tag(st_.secrets.membership_key, content, auth, st_.context);
  pub.content = std::move(content);
  pub.auth = auth;
  // The confirmation tag serves as the identifier by which receive_public recognises this commit.
  pending_ = Pending{auth.confirmation_tag, std::move(st)};
  return encode_message(MlsMessage{std::move(pub)});
}

// Switches the group to a finished state. The outgoing epoch is saved first, then its secrets are
// wiped, then the new state goes in; wiping earlier would destroy the sender data secret before it
// is copied.
void Group::enter(State state) {
  if (options_.retained_epochs > 0 && st_.active) {
    // Retains just what receive_private needs to open late messages. The init secret, confirmation
    // key and private node keys are not carried over.
    past_.push_back(PastEpoch{st_.context, std::move(st_.tree), std::move(st_.identities), st_.secrets.sender_data_secret,
                              std::move(secret_tree_)});
    while (past_.size() > options_.retained_epochs) past_.pop_front();
  }
  st_.secrets.wipe();
  for (auto& [n, k] : st_.private_keys) suite::wipe(k);
  st_ = std::move(state);
  secret_tree_ = SecretTree(st_.secrets.encryption_secret, st_.tree.leaf_count());
  // Stored proposals and a pending commit belong to the epoch that has just ended and would not
  // apply to the new one.
  proposals_.clear();
  pending_.reset();
}

// Works out the state another member's commit leads to without changing the group. Checks run from
// proposals through identity, signature and tree to the confirmation tag, and the caller installs
// the result only on success.
Result<Group::State> Group::apply_commit(const FramedContent& content, const FramedContentAuthData& auth,
                                         const std::vector<Proposal>& proposals) const {
  const auto& commit = std::get<Commit>(content.body);
  const bool external = content.sender.type == SenderType::new_member_commit;
  if (!commit.path) return fail("commit without update path");
  const UpdatePath& path = *commit.path;

  State st = st_;
  const ExternalInit* init = nullptr;
  std::vector<std::uint32_t> removes;
  for (const auto& p : proposals) {
    if (const auto* ei = std::get_if<ExternalInit>(&p)) {
      if (!external || init) return fail("invalid ExternalInit proposal");
      init = ei;
    } else {
      const auto r = std::get<Remove>(p).removed;
      if (st.tree.blank(2ull * r)) return fail(fmt::format("invalid remove: no member at leaf {}", r));
      if (!external && r == content.sender.leaf_index) return fail("commit removes its committer");
      if (std::find(removes.begin(), removes.end(), r) != removes.end()) return fail("leaf removed twice");
      removes.push_back(r);
    }
  }
  // After this test init is non-null for an external commit, which the key schedule below relies
  // on.
  if (external && (!init || removes.size() > 1)) return fail("invalid external commit proposals");
  // The identity of a replaced leaf is known already: only the new credential is checked.
  bool successor_checked = false;
  Bytes committer_identity;
  if (external && !removes.empty()) {
    // Runs while the replaced leaf is still in the tree. The newcomer must have that leaf's
    // identity, so an external commit cannot remove someone else.
    auto id = rules_->successor_identity(*st.tree.leaf(removes[0]), identity_at(st.identities, removes[0]),
                                         path.leaf_node);
    KORVAN_TRY(id);
    committer_identity = std::move(*id);
    successor_checked = true;
  }

  std::uint32_t committer = content.sender.leaf_index;
  Bytes signature_key;
  if (!external) {
    const auto* old = st.tree.leaf(committer);
    if (!old) return fail("commit from an unknown member");
    // A member's commit is verified with the key from its present leaf, not the one in the update
    // path, so a path bringing a new signature key must still be authorised by the old one.
    signature_key = old->signature_key;
    if (old->encryption_key == path.leaf_node.encryption_key) return fail("update path reuses the leaf key");
    auto id = rules_->successor_identity(*old, identity_at(st.identities, committer), path.leaf_node);
    KORVAN_TRY(id);
    committer_identity = std::move(*id);
    successor_checked = true;
  } else {
    signature_key = path.leaf_node.signature_key;
  }
  if (!framing::verify_content(signature_key, WireFormat::public_message, content, &st_.context, auth.signature))
    return fail("invalid commit signature");

  bool removed_self = false;
  for (auto r : removes) {
    // Only noted here; the remaining checks still run before the removal is believed.
    if (r == st.own_leaf) removed_self = true;
    st.tree.blank_leaf(r);
    if (r < st.identities.size()) st.identities[r].clear();
  }
  st.tree.truncate();
  // The newcomer takes its leaf after the removals, as in join_external, so that both sides arrive
  // at the same index.
  if (external) committer = st.tree.add_leaf(path.leaf_node);
  st.identities.resize(st.tree.leaf_count());
  if (path.leaf_node.source != LeafSource::commit) return fail("update path leaf is not a commit leaf");
  // Reached by an external commit that removes nobody: there is no earlier leaf to compare with,
  // so the rules judge the new leaf alone.
  if (!successor_checked) {
    auto id = rules_->identity(path.leaf_node);
    KORVAN_TRY(id);
    committer_identity = std::move(*id);
  }
  KORVAN_TRY(validate_leaf(st.tree, st_.context.group_id, committer, path.leaf_node, *rules_, false));
  st.identities[committer] = std::move(committer_identity);
  // Has to come before merge_path. Once merged, the path's keys are in the tree and would match
  // themselves.
  if (path_repeats_a_key(st.tree, committer, path)) return fail("update path repeats a key of the tree");
  KORVAN_TRY(merge_path(st.tree, committer, path));

  GroupContext provisional = st_.context;
  provisional.epoch += 1;
  // Taken after the merge, so it covers the new leaf and path keys just as the committer's hash
  // did.
  provisional.tree_hash = st.tree.tree_hash();
  // A removed member is not covered by the new path secrets and cannot follow the key schedule.
  // The state is returned inactive, with the new epoch number and no private keys.
  if (removed_self) {
    st.active = false;
    st.context = provisional;
    st.private_keys.clear();
    return st;
  }
  // Comes before decrypt_path, which stores new keys under some of the same node numbers; pruning
  // afterwards would delete them.
  prune_private_keys(st.tree, committer, st.private_keys);
  auto commit_secret = decrypt_path(st.tree, committer, path, st.own_leaf, st.private_keys, encoded(provisional));
  KORVAN_TRY(commit_secret);

  Bytes init_secret;
  if (external) {
    // The external key pair is derived again from this epoch's secret. Opening the newcomer's
    // encapsulation with it and exporting under the same label gives the init secret the newcomer
    // computed.
    auto external_kp = hpke::derive_key_pair(st_.secrets.external_secret);
    auto ctx = hpke::setup_base_r(init->kem_output, external_kp.private_key, {}, external_kp.public_key);
    suite::wipe(external_kp.private_key);
    if (!ctx) return fail("invalid ExternalInit");
    init_secret = ctx->export_secret(as_bytes(kExternalInitLabel), suite::kNh);
  } else {
    init_secret = st_.secrets.init_secret;
  }
  st.context = provisional;
  st.context.confirmed_transcript_hash = framing::confirmed_transcript_hash(
      st_.interim_transcript_hash, WireFormat::public_message, content, auth.signature);
  st.secrets = EpochSecrets::derive(init_secret, *commit_secret, {}, encoded(st.context));
  suite::wipe(init_secret);
  suite::wipe(*commit_secret);
  const Bytes tag = suite::mac(st.secrets.confirmation_key, st.context.confirmed_transcript_hash);
  // The tag depends on the init secret, the commit secret and the transcript. A match shows that
  // both sides derived the same epoch, and without one the new state is dropped.
  if (!suite::equal(tag, auth.confirmation_tag)) return fail("invalid confirmation tag");
  st.interim_transcript_hash = framing::interim_transcript_hash(st.context.confirmed_transcript_hash, tag);
  return st;
}

Result<Group::Received> Group::receive(ByteSpan message) {
  auto msg = decode_all<MlsMessage>(message);
  if (!msg) return fail("serialization error");
  if (const auto* pub = std::get_if<PublicMessage>(&msg->body)) return receive_public(*pub);
  if (const auto* priv = std::get_if<PrivateMessage>(&msg->body)) return receive_private(*priv);
  return fail("unexpected wire format");
}

Result<Group::Received> Group::receive_public(const PublicMessage& m) {
  const auto& c = m.content;
  if (c.group_id != st_.context.group_id) return fail("message for another group");
  if (!st_.active) return fail("group is not active");
  // Handshake messages count for the current epoch alone. Retained past epochs serve private
  // application messages and are not consulted here.
  if (c.epoch != st_.context.epoch) return fail(fmt::format("wrong epoch {} (group is at {})", c.epoch, st_.context.epoch));
  switch (c.sender.type) {
    case SenderType::member: break;
    case SenderType::new_member_commit:
      if (c.content_type() != ContentType::commit) return fail("invalid sender for this content");
      break;
    case SenderType::external: return fail("external senders not allowed");
    default: return fail("unsupported sender type");
  }
  if (c.content_type() == ContentType::application) return fail("application data must be encrypted");

  if (c.sender.type == SenderType::member) {
    const auto* leaf = st_.tree.leaf(c.sender.leaf_index);
    if (!leaf) return fail("unknown sender");
    // Shows that the sender holds this epoch's membership key. It is computed over the received
    // auth data, so the signature and confirmation tag are covered as well.
    const Bytes tag = framing::membership_tag(st_.secrets.membership_key, c, m.auth, st_.context);
    if (!suite::equal(tag, m.membership_tag)) return fail("invalid membership tag");
    if (c.content_type() == ContentType::proposal) {
      if (!framing::verify_content(leaf->signature_key, WireFormat::public_message, c, &st_.context, m.auth.signature))
        return fail("invalid proposal signature");
      const auto& p = std::get<Proposal>(c.body);
      if (!std::holds_alternative<Remove>(p)) return fail("invalid proposal");
      const Bytes ref = framing::proposal_ref(framing::authenticated_content(WireFormat::public_message, c, m.auth));
      // Filed under the hash a later commit uses to refer to it, so receiving the same proposal
      // again overwrites one entry instead of adding another.
      proposals_[ref] = StoredProposal{p, c.sender.leaf_index};
      return Received{Nothing{}};
    }
    if (c.sender.leaf_index == st_.own_leaf) {
      // Our own commit cannot go through apply_commit, because an update path holds no ciphertext
      // for its sender. The state prepared by commit_removes is used instead, matched by its
      // confirmation tag.
      if (pending_ && suite::equal(pending_->confirmation_tag, m.auth.confirmation_tag)) {
        // Moved out first, since enter() resets pending_.
        State st = std::move(pending_->state);
        enter(std::move(st));
        return Received{NewEpoch{st_.context.epoch}};
      }
      return fail("own commit is not pending");
    }
  }

  const auto& commit = std::get<Commit>(c.body);
  // References are replaced by the stored proposals in commit order, so apply_commit sees full
  // proposals. An unknown reference fails the commit, because its effect on the tree cannot be
  // worked out.
  std::vector<Proposal> proposals;
  for (const auto& por : commit.proposals) {
    if (const auto* p = std::get_if<Proposal>(&por)) {
      proposals.push_back(*p);
    } else {
      if (c.sender.type != SenderType::member) return fail("external commit refers to proposals");
      auto it = proposals_.find(std::get<ProposalRef>(por).value);
      if (it == proposals_.end()) return fail("unknown proposal reference");
      proposals.push_back(it->second.proposal);
    }
  }
  auto st = apply_commit(c, m.auth, proposals);
  KORVAN_TRY(st);
  enter(std::move(*st));
  // Read after enter(), so this is the number of the new epoch.
  return Received{NewEpoch{st_.context.epoch}};
}

Result<Group::Received> Group::receive_private(const PrivateMessage& m) {
  if (m.group_id != st_.context.group_id) return fail("message for another group");
  if (m.content_type != ContentType::application) return fail("handshake messages must be public");
  const GroupContext* ctx = nullptr;
  const RatchetTree* tree = nullptr;
  const std::vector<Bytes>* identities = nullptr;
  SecretTree* secrets = nullptr;
  ByteSpan sender_data;
  // The pointers below pick one epoch's context, tree, identities and secrets as a set. Mixing
  // epochs would look up the sender in the wrong tree. An inactive group skips its current epoch
  // but can still open messages from retained ones.
  if (m.epoch == st_.context.epoch && st_.active) {
    ctx = &st_.context;
    tree = &st_.tree;
    identities = &st_.identities;
    secrets = &secret_tree_;
    sender_data = st_.secrets.sender_data_secret;
  } else {
    for (auto& past : past_)
      if (past.context.epoch == m.epoch) {
        ctx = &past.context;
        tree = &past.tree;
        identities = &past.identities;
        secrets = &past.secret_tree;
        sender_data = past.sender_data_secret;
      }
  }
  if (!ctx) return fail(fmt::format("no keys for epoch {}", m.epoch));
  auto u = framing::unprotect(m, *secrets, sender_data);
  if (!u) return fail("unable to decrypt the message");
  // Looked up in the tree of the message's own epoch, so a late message from a member removed
  // since then can still be verified.
  const auto* leaf = tree->leaf(u->content.sender.leaf_index);
  if (!leaf) return fail("unknown sender");
  if (!framing::verify_content(leaf->signature_key, WireFormat::private_message, u->content, ctx, u->auth.signature))
    return fail("invalid message signature");
  const auto sender = u->content.sender.leaf_index;
  // The identity as it stood in that epoch. The leaf may have changed hands since, and
  // mls::receive compares this value with the present holder.
  const ByteSpan id = identity_at(*identities, sender);
  return Received{Application{std::move(std::get<Bytes>(u->content.body)), sender, Bytes(id.begin(), id.end())}};
}

}  // namespace korvan::mls
