// mls-vectors KIND FILE: runs every case of a working-group vector file and
// prints one line per case, then "N passed, M failed". Cases of other suites
// and parts that need what the engine lacks (Welcome, key packages, Add and
// Update proposals, PSKs, handshake messages as PrivateMessage) are skipped.
#include <cstdio>
#include <functional>
#include <string>

#include "korvan/crypto/hpke/hpke.hpp"
#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/framing.hpp"
#include "korvan/crypto/mls/group.hpp"
#include "korvan/crypto/mls/key_schedule.hpp"
#include "korvan/crypto/mls/suite.hpp"
#include "korvan/crypto/mls/tree.hpp"
#include "korvan/crypto/mls/tree_math.hpp"
#include "mls_json.hpp"

using namespace korvan;
using namespace korvan::mls;
using mls_json::Value;

namespace {

// kind starts as Pass, so the "return {}" that ends a case function reports success. why is filled
// for failures and skips, and main prints it.
struct Outcome {
  enum { Pass, Fail, Skip } kind = Pass;
  std::string why;
};
Outcome failed(std::string why) { return {Outcome::Fail, std::move(why)}; }
Outcome skipped(std::string why) { return {Outcome::Skip, std::move(why)}; }
// Returns from the enclosing function with the text of the condition as the reason, so it fits
// functions that return Outcome, and the first condition that does not hold ends the case.
#define CHECK(cond)                        \
  do {                                     \
    if (!(cond)) return failed(#cond);     \
  } while (0)

// Accepts any credential: the vectors' identities are not ours.
class AnyIdentity final : public IdentityRules {
 public:
  Result<void> validate_member(const LeafNode&) const override { return {}; }
  Result<void> validate_external_sender(ByteSpan) const override { return {}; }
  Result<Bytes> identity(const LeafNode& l) const override { return l.credential.content; }
  Result<void> valid_successor(const LeafNode&, const LeafNode&) const override { return {}; }
};

// A null marks a node that does not exist, such as the child of a leaf. It has to become nullopt,
// because a 0 would name the first leaf.
std::optional<std::uint32_t> opt(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return static_cast<std::uint32_t>(v.u64());
}

// Leaves have even indices in the array form of the tree and parents odd ones. With 4 leaves there
// are 2 * 4 - 1 = 7 nodes, 0 to 6, and the root is 3; its children 1 and 5 are each other's
// siblings, and its parent is null.
Outcome tree_math_case(const Value& c) {
  namespace tm = tree_math;
  const auto n = static_cast<std::uint32_t>(c["n_leaves"].u64());
  CHECK(tm::node_width(n) == c["n_nodes"].u64());
  CHECK(tm::root(n) == c["root"].u64());
  for (std::uint32_t i = 0; i < tm::node_width(n); ++i) {
    CHECK(tm::left(i) == opt(c["left"].items[i]));
    CHECK(tm::right(i) == opt(c["right"].items[i]));
    CHECK(tm::parent(i, n) == opt(c["parent"].items[i]));
    CHECK(tm::sibling(i, n) == opt(c["sibling"].items[i]));
  }
  return {};
}

// The top two bits of the first byte give the width of the length prefix and the rest is the
// value: 7b bd starts with bits 01, so it takes two bytes and holds 0x3bbd = 15293. Bytes left
// over after the read are a failure.
Outcome deserialization_case(const Value& c) {
  Bytes h = c["vlbytes_header"].bytes();
  ByteReader r(h);
  std::uint64_t v;
  CHECK(get_varint(r, v) && r.empty());
  CHECK(v == c["length"].u64());
  return {};
}

Outcome crypto_basics_case(const Value& c) {
  const auto& rh = c["ref_hash"];
  CHECK(suite::ref_hash(rh["label"].text, rh["value"].bytes()) == rh["out"].bytes());
  const auto& ewl = c["expand_with_label"];
  CHECK(suite::expand_with_label(ewl["secret"].bytes(), ewl["label"].text, ewl["context"].bytes(),
                                 ewl["length"].u64()) == ewl["out"].bytes());
  const auto& ds = c["derive_secret"];
  CHECK(suite::derive_secret(ds["secret"].bytes(), ds["label"].text) == ds["out"].bytes());
  const auto& dts = c["derive_tree_secret"];
  CHECK(suite::derive_tree_secret(dts["secret"].bytes(), dts["label"].text,
                                  static_cast<std::uint32_t>(dts["generation"].u64()),
                                  dts["length"].u64()) == dts["out"].bytes());
  const auto& sw = c["sign_with_label"];
  CHECK(suite::verify_with_label(sw["pub"].bytes(), sw["label"].text, sw["content"].bytes(), sw["signature"].bytes()));
  CHECK(suite::verify_with_label(sw["pub"].bytes(), sw["label"].text, sw["content"].bytes(),
                                 suite::sign_with_label(sw["priv"].bytes(), sw["label"].text, sw["content"].bytes())));
  const auto& e = c["encrypt_with_label"];
  auto pt = suite::decrypt_with_label(e["priv"].bytes(), e["label"].text, e["context"].bytes(), e["kem_output"].bytes(),
                                      e["ciphertext"].bytes());
  CHECK(pt && *pt == e["plaintext"].bytes());
  // Encryption draws a new ephemeral key, so its output cannot be compared with the file's
  // ciphertext. It is judged by opening it again with the file's private key.
  auto ct = suite::encrypt_with_label(e["pub"].bytes(), e["label"].text, e["context"].bytes(), e["plaintext"].bytes());
  CHECK(ct);
  auto pt2 = suite::decrypt_with_label(e["priv"].bytes(), e["label"].text, e["context"].bytes(), ct->kem_output,
                                       ct->ciphertext);
  CHECK(pt2 && *pt2 == e["plaintext"].bytes());
  return {};
}

Outcome secret_tree_case(const Value& c) {
  const auto& sd = c["sender_data"];
  const Bytes sample = sd["ciphertext"].bytes();
  // The sender-data key and nonce depend on the first kNh bytes of the ciphertext, or on all of it
  // when it is shorter. Without the min, a short ciphertext would be asked for more bytes than it
  // has.
  ByteSpan s = ByteSpan(sample).first(std::min<std::size_t>(sample.size(), suite::kNh));
  CHECK(suite::expand_with_label(sd["sender_data_secret"].bytes(), "key", s, suite::kNk) == sd["key"].bytes());
  CHECK(suite::expand_with_label(sd["sender_data_secret"].bytes(), "nonce", s, suite::kNn) == sd["nonce"].bytes());
  const auto& leaves = c["leaves"].items;
  const auto n = static_cast<std::uint32_t>(leaves.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const auto& g : leaves[i].items) {
      // Taking a key moves a ratchet forward. A new tree for each entry keeps one lookup from
      // affecting the next, whatever order the file lists the generations in.
      SecretTree tree(c["encryption_secret"].bytes(), n, UINT32_MAX);
      const auto gen = static_cast<std::uint32_t>(g["generation"].u64());
      auto h = tree.get(i, true, gen);
      auto a = tree.get(i, false, gen);
      CHECK(h && a);
      CHECK(h->key == g["handshake_key"].bytes() && h->nonce == g["handshake_nonce"].bytes());
      CHECK(a->key == g["application_key"].bytes() && a->nonce == g["application_nonce"].bytes());
    }
  }
  return {};
}

// Runs the epochs as one chain: init starts as initial_init_secret and then carries each epoch's
// init_secret into the next. The epochs must be taken in file order, which also numbers them from
// 0.
Outcome key_schedule_case(const Value& c) {
  Bytes init = c["initial_init_secret"].bytes();
  std::uint64_t epoch = 0;
  for (const auto& e : c["epochs"].items) {
    GroupContext ctx;
    ctx.group_id = c["group_id"].bytes();
    ctx.epoch = epoch++;
    ctx.tree_hash = e["tree_hash"].bytes();
    ctx.confirmed_transcript_hash = e["confirmed_transcript_hash"].bytes();
    const Bytes gc = encoded(ctx);
    // Compared before derive uses it, so an encoding mistake shows here and not as a row of wrong
    // secrets.
    CHECK(gc == e["group_context"].bytes());
    auto s = EpochSecrets::derive(init, e["commit_secret"].bytes(), e["psk_secret"].bytes(), gc);
    CHECK(s.joiner_secret == e["joiner_secret"].bytes());
    CHECK(s.welcome_secret == e["welcome_secret"].bytes());
    CHECK(s.init_secret == e["init_secret"].bytes());
    CHECK(s.sender_data_secret == e["sender_data_secret"].bytes());
    CHECK(s.encryption_secret == e["encryption_secret"].bytes());
    CHECK(s.exporter_secret == e["exporter_secret"].bytes());
    CHECK(s.epoch_authenticator == e["epoch_authenticator"].bytes());
    CHECK(s.external_secret == e["external_secret"].bytes());
    CHECK(s.confirmation_key == e["confirmation_key"].bytes());
    CHECK(s.membership_key == e["membership_key"].bytes());
    CHECK(s.resumption_psk == e["resumption_psk"].bytes());
    CHECK(s.external_public() == e["external_pub"].bytes());
    const auto& x = e["exporter"];
    CHECK(s.exporter(x["label"].text, x["context"].bytes(), x["length"].u64()) == x["secret"].bytes());
    init = s.init_secret;
  }
  return {};
}

// Follows the hash chain across one commit. The old interim hash, the content and its signature
// give the confirmed hash, a MAC over that is the confirmation tag, and confirmed hash and tag
// give the new interim hash.
Outcome transcript_case(const Value& c) {
  Bytes ac = c["authenticated_content"].bytes();
  ByteReader r(ac);
  std::uint16_t wf;
  FramedContent content;
  FramedContentAuthData auth;
  if (!r.read_u16(wf) || !decode(r, content)) return skipped("content uses proposals this engine lacks");
  CHECK(content.content_type() == ContentType::commit);
  // The layout of the auth data depends on the content type, as a commit adds a confirmation tag
  // after the signature. The type is therefore checked before this read.
  CHECK(decode(r, auth, ContentType::commit) && r.empty());
  const Bytes confirmed = framing::confirmed_transcript_hash(c["interim_transcript_hash_before"].bytes(),
                                                             static_cast<WireFormat>(wf), content, auth.signature);
  CHECK(confirmed == c["confirmed_transcript_hash_after"].bytes());
  CHECK(suite::mac(c["confirmation_key"].bytes(), confirmed) == auth.confirmation_tag);
  CHECK(framing::interim_transcript_hash(confirmed, auth.confirmation_tag) == c["interim_transcript_hash_after"].bytes());
  return {};
}

Outcome message_protection_case(const Value& c) {
  GroupContext ctx;
  ctx.group_id = c["group_id"].bytes();
  ctx.epoch = c["epoch"].u64();
  ctx.tree_hash = c["tree_hash"].bytes();
  ctx.confirmed_transcript_hash = c["confirmed_transcript_hash"].bytes();
  auto msg = decode_all<MlsMessage>(c["application_priv"].bytes());
  CHECK(msg && std::holds_alternative<PrivateMessage>(msg->body));
  SecretTree tree(c["encryption_secret"].bytes(), 2);
  // unprotect is given no signature key, so it decrypts without proving who signed. verify_content
  // does that, and needs the same wire format and group context that the signature covers.
  auto u = framing::unprotect(std::get<PrivateMessage>(msg->body), tree, c["sender_data_secret"].bytes());
  CHECK(u);
  CHECK(std::get<Bytes>(u->content.body) == c["application"].bytes());
  CHECK(framing::verify_content(c["signature_pub"].bytes(), WireFormat::private_message, u->content, &ctx,
                                u->auth.signature));
  // Sender and receiver get separate trees from one secret, as two members would, so the key taken
  // for sending does not affect what the receiver finds. A random reuse guard goes into the
  // message, so it is judged by opening it and not by its bytes.
  SecretTree tree2(c["encryption_secret"].bytes(), 2);
  auto m = framing::protect_application(ctx, tree2, c["sender_data_secret"].bytes(), c["signature_priv"].bytes(), 1,
                                        c["application"].bytes());
  CHECK(m);
  SecretTree tree3(c["encryption_secret"].bytes(), 2);
  auto u2 = framing::unprotect(*m, tree3, c["sender_data_secret"].bytes());
  CHECK(u2 && std::get<Bytes>(u2->content.body) == c["application"].bytes());
  CHECK(framing::verify_content(c["signature_pub"].bytes(), WireFormat::private_message, u2->content, &ctx,
                                u2->auth.signature));
  return {};
}

Outcome tree_operations_case(const Value& c) {
  const Bytes p = c["proposal"].bytes();
  // The proposal type is a 16-bit big-endian number, so a Remove, type 3, begins with 00 03.
  // Looking at it before decoding turns other types into a skip instead of a failed decode.
  if (p.size() < 2 || p[0] != 0 || p[1] != kProposalRemove) return skipped("Add and Update proposals are not used");
  auto prop = decode_all<Proposal>(p);
  CHECK(prop);
  std::vector<OptionalNode> nodes;
  Bytes before = c["tree_before"].bytes();
  ByteReader r(before);
  CHECK(decode_tree(r, nodes) && r.empty());
  RatchetTree tree(std::move(nodes));
  CHECK(tree.tree_hash() == c["tree_hash_before"].bytes());
  const auto removed = std::get<Remove>(*prop).removed;
  CHECK(tree.leaf(removed));
  tree.remove_leaf(removed);
  Bytes after;
  ByteWriter w(after);
  // Removal blanks the leaf and its ancestors and can also shorten the tree: once the right half
  // of 8 leaves is empty, 4 remain. Both effects must show in the encoded nodes.
  encode_tree(w, tree.nodes());
  CHECK(after == c["tree_after"].bytes());
  CHECK(tree.tree_hash() == c["tree_hash_after"].bytes());
  return {};
}

Outcome tree_validation_case(const Value& c) {
  std::vector<OptionalNode> nodes;
  Bytes t = c["tree"].bytes();
  ByteReader r(t);
  CHECK(decode_tree(r, nodes) && r.empty());
  RatchetTree tree(std::move(nodes));
  const auto hashes = tree.node_hashes();
  for (std::size_t i = 0; i < c["resolutions"].items.size(); ++i) {
    std::vector<std::uint32_t> want;
    for (const auto& x : c["resolutions"].items[i].items) want.push_back(static_cast<std::uint32_t>(x.u64()));
    // Order counts in this comparison. A blank node resolves to its children's resolutions joined
    // left to right, so blank node 1 over occupied nodes 0 and 2 gives {0, 2}.
    CHECK(tree.resolution(static_cast<std::uint32_t>(i)) == want);
    CHECK(hashes[i] == c["tree_hashes"].items[i].bytes());
  }
  AnyIdentity any;
  CHECK(validate_tree(tree, c["group_id"].bytes(), any));
  return {};
}

// Tests each update path in both directions: the other leaves decrypt the file's path, then the
// engine creates a new path for the same sender and the same leaves decrypt that.
Outcome treekem_case(const Value& c) {
  std::vector<OptionalNode> nodes;
  Bytes t = c["ratchet_tree"].bytes();
  ByteReader r(t);
  CHECK(decode_tree(r, nodes) && r.empty());
  const RatchetTree tree(std::move(nodes));
  GroupContext ctx;
  ctx.group_id = c["group_id"].bytes();
  ctx.epoch = c["epoch"].u64();
  ctx.confirmed_transcript_hash = c["confirmed_transcript_hash"].bytes();
  std::map<std::uint32_t, std::map<std::uint32_t, Bytes>> privs;
  std::map<std::uint32_t, Bytes> sig_privs;
  for (const auto& lp : c["leaves_private"].items) {
    const auto idx = static_cast<std::uint32_t>(lp["index"].u64());
    auto& m = privs[idx];
    // Leaf i sits at node 2 * i, so leaf 3 keeps its own key under node 6.
    m[2 * idx] = lp["encryption_priv"].bytes();
    sig_privs[idx] = lp["signature_priv"].bytes();
    for (const auto& ps : lp["path_secrets"].items) {
      // A path secret is not a key itself: it yields a node secret, and that yields the key pair.
      // Matching the public half against the tree proves that the secret belongs to this node.
      auto kp = hpke::derive_key_pair(suite::derive_secret(ps["path_secret"].bytes(), "node"));
      const auto node = static_cast<std::uint32_t>(ps["node"].u64());
      const Bytes* pk = tree.encryption_key(node);
      CHECK(pk && *pk == kp.public_key);
      m[node] = kp.private_key;
    }
  }
  for (const auto& up : c["update_paths"].items) {
    const auto sender = static_cast<std::uint32_t>(up["sender"].u64());
    auto path = decode_all<UpdatePath>(up["update_path"].bytes());
    CHECK(path);
    // merge_path changes the tree, so each path is merged into a copy of the original.
    RatchetTree merged = tree;
    CHECK(merge_path(merged, sender, *path));
    // Path secrets are encrypted under a context that holds the tree hash after the merge. Merging
    // and hashing must come first, or decryption would fail.
    GroupContext pc = ctx;
    pc.tree_hash = merged.tree_hash();
    CHECK(pc.tree_hash == up["tree_hash_after"].bytes());
    const Bytes enc = encoded(pc);
    for (auto& [j, keys] : privs) {
      // The sender is left out because a path holds no ciphertext for its own leaf. Receivers use
      // a copy of their keys, so the next path starts from the file's keys again.
      if (j == sender) continue;
      auto copy = keys;
      auto cs = decrypt_path(merged, sender, *path, j, copy, enc);
      CHECK(cs && *cs == up["commit_secret"].bytes());
    }
    RatchetTree fresh = tree;
    auto kp = hpke::derive_key_pair(suite::random(32));
    LeafNode leaf = *fresh.leaf(sender);
    leaf.encryption_key = kp.public_key;
    fresh.set_leaf(sender, leaf);
    GroupContext pc2 = ctx;
    // pc2 still lacks its tree hash here, since creating the path changes the tree. It is filled
    // in from the finished tree, and the receivers can decrypt with it if the secrets were
    // encrypted under that same context.
    auto created = create_path(fresh, sender, kp.private_key, sig_privs[sender], pc2);
    CHECK(created);
    pc2.tree_hash = fresh.tree_hash();
    for (auto& [j, keys] : privs) {
      if (j == sender) continue;
      RatchetTree m2 = tree;
      CHECK(merge_path(m2, sender, created->path));
      auto copy = keys;
      auto cs = decrypt_path(m2, sender, created->path, j, copy, encoded(pc2));
      CHECK(cs && *cs == created->commit_secret);
    }
  }
  return {};
}

}  // namespace

// Exits with 0 when no case failed, even if all were skipped, with 1 when some case failed, and
// with 2 when the arguments, the kind or the file stop it before a case runs.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mls-vectors KIND FILE\n");
    return 2;
  }
  const std::string kind = argv[1];
  const std::map<std::string, std::function<Outcome(const Value&)>> kinds = {
      {"tree-math", tree_math_case},           {"deserialization", deserialization_case},
      {"crypto-basics", crypto_basics_case},   {"secret-tree", secret_tree_case},
      {"key-schedule", key_schedule_case},     {"transcript-hashes", transcript_case},
      {"message-protection", message_protection_case}, {"tree-operations", tree_operations_case},
      {"tree-validation", tree_validation_case}, {"treekem", treekem_case},
  };
  auto it = kinds.find(kind);
  if (it == kinds.end()) {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  auto file = mls_json::load(argv[2]);
  if (!file || file->kind != Value::Array) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  const bool suite_free = kind == "tree-math" || kind == "deserialization";
  int passed = 0, failed_count = 0, index = 0;
  for (const auto& c : file->items) {
    // Counted before the suite is looked at, so the printed number is the position in the file,
    // starting at 1.
    ++index;
    Outcome o;
    if (!suite_free && c.has("cipher_suite") && c["cipher_suite"].u64() != kCipherSuite) {
      o = skipped("cipher suite " + c["cipher_suite"].text);
    } else {
      o = it->second(c);
    }
    // Skips get a line but enter neither total: of 10 cases with 7 skipped and 1 failed, the last
    // line says "2 passed, 1 failed".
    if (o.kind == Outcome::Pass) {
      ++passed;
      std::printf("%s #%d: passed\n", kind.c_str(), index);
    } else if (o.kind == Outcome::Fail) {
      ++failed_count;
      std::printf("%s #%d: failed: %s\n", kind.c_str(), index, o.why.c_str());
    } else {
      std::printf("%s #%d: skipped: %s\n", kind.c_str(), index, o.why.c_str());
    }
    if (kind == "message-protection" && o.kind != Outcome::Skip)
      std::printf("%s #%d: proposal and commit parts skipped: handshake messages are public only here\n",
                  kind.c_str(), index);
  }
  std::printf("%d passed, %d failed\n", passed, failed_count);
  return failed_count == 0 ? 0 : 1;
}
