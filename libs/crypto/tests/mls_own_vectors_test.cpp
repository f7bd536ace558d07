// tree-validation and treekem vector files written from trees this engine
// builds, run through the mls-vectors runner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "korvan/base/encoding.hpp"
#include "korvan/crypto/hpke/hpke.hpp"
#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/suite.hpp"

using namespace korvan;
using namespace korvan::mls;

namespace {

// Byte fields go into the JSON as quoted hex strings.
std::string q(const Bytes& b) { return "\"" + to_hex(b) + "\""; }

// Writes the JSON to a temporary file, runs the runner on it and checks the last line it prints.
// The exit status is returned for the caller to check as well, so both have to agree on success.
int run_runner(const std::string& kind, const std::string& json) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("korvan-mls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / (kind + ".json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the runner opens it.
  std::ofstream(file) << json;
  const std::string cmd = std::string(MLS_VECTORS_BIN) + " " + kind + " " + file.string() + " > " +
                          (dir / (kind + ".out")).string();
  const int rc = std::system(cmd.c_str());
  std::ifstream out(dir / (kind + ".out"));
  std::string last, line;
  while (std::getline(out, line)) last = line;
  // Only after the output has been read, since it lies in the same folder.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(last, "1 passed, 0 failed");
  return rc;
}

TEST(MlsOwnVectors, TreeValidationOfAGroupWithBlanks) {
  std::vector<identity::Identity> ids(5, identity::Identity::generate());
  // The constructor filled the vector with five copies of one identity. Each is replaced by its
  // own, because a join with an identity already in the group would take over its leaf instead of
  // adding one.
  for (auto& id : ids) id = identity::Identity::generate();
  auto a = *new_client(ids[0]);
  auto g = *create_group(a, Bytes(36, 8));
  for (int i = 1; i < 5; ++i) {
    auto c = *new_client(ids[i]);
    auto j = *join_external(c, *group_info(g));
    // g must take each commit before the next round, as the next joiner builds on the info g
    // exports.
    ASSERT_TRUE(receive(g, j.commit));
  }
  // Blanks leaf 2, which is node 4 of the array since leaf i lies at node 2 * i. The tree then has
  // a gap for the resolutions to pass over.
  auto rm = *remove_members(g, {2});
  ASSERT_TRUE(receive(g, rm));
  // A reference into g, read only after the removal has been received, so that it shows the tree
  // with the blank.
  const auto& tree = g.tree();
  Bytes t;
  ByteWriter w(t);
  encode_tree(w, tree.nodes());
  std::string res = "[", hashes = "[";
  const auto all = tree.node_hashes();
  // Both lists get one entry per node in index order, blank nodes included. A blank leaf resolves
  // to nothing and gives an empty list.
  for (std::uint32_t i = 0; i < tree.node_count(); ++i) {
    res += (i ? ",[" : "[");
    auto r = tree.resolution(i);
    for (std::size_t k = 0; k < r.size(); ++k) res += (k ? "," : "") + std::to_string(r[k]);
    res += "]";
    hashes += (i ? "," : "") + q(all[i]);
  }
  const std::string json = "[{\"cipher_suite\": 1, \"tree\": " + q(t) + ", \"group_id\": " + q(g.context().group_id) +
                           ", \"resolutions\": " + res + "], \"tree_hashes\": " + hashes + "]}]";
  EXPECT_EQ(run_runner("tree-validation", json), 0);
}

TEST(MlsOwnVectors, TreeKemOfAFourLeafTree) {
  // Four leaves need 2 * 4 - 1 = 7 nodes: the leaves at 0, 2, 4 and 6, the parents at 1, 3 and 5.
  // The parents are left blank.
  std::vector<OptionalNode> nodes(7);
  std::vector<hpke::KeyPair> enc;
  std::vector<suite::SignatureKeyPair> sig;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Each leaf has a different seed, so the encryption keys differ but are the same in every run;
    // the signature keys are new each time.
    enc.push_back(hpke::derive_key_pair(Bytes(32, static_cast<std::uint8_t>(i + 1))));
    sig.push_back(suite::generate_signature_key());
    LeafNode l;
    l.encryption_key = enc[i].public_key;
    l.signature_key = sig[i].public_key;
    l.credential = {kCredentialBasic, Bytes(4, static_cast<std::uint8_t>(i))};
    l.capabilities = {{1}, {1}, {}, {}, {1}};
    l.source = LeafSource::key_package;
    l.lifetime = {0, ~0ull};
    // Signed last, because the signature covers the fields set above.
    l.signature = suite::sign_with_label(sig[i].private_key, "LeafNodeTBS", l.to_be_signed({}, i));
    nodes[2 * i] = Node(l);
  }
  const RatchetTree tree(nodes);
  GroupContext ctx;
  ctx.group_id = Bytes(8, 0xAB);
  ctx.epoch = 3;
  ctx.confirmed_transcript_hash = Bytes(32, 0xCD);

  // A copy, because the vector must hold the tree as it was before the path: tree is what gets
  // written out, while after takes the sender's new key.
  RatchetTree after = tree;
  auto fresh = hpke::derive_key_pair(Bytes(32, 0x77));
  LeafNode l1 = *after.leaf(1);
  // The leaf's new public key and the private key given to create_path belong to the same pair;
  // they have to match.
  l1.encryption_key = fresh.public_key;
  after.set_leaf(1, l1);
  auto created = create_path(after, 1, fresh.private_key, sig[1].private_key, ctx);
  ASSERT_TRUE(created) << created.error().detail;

  Bytes t, p;
  ByteWriter tw(t), pw(p);
  encode_tree(tw, tree.nodes());
  encode(pw, created->path);
  std::string leaves = "[";
  // No leaf lists path secrets: with all parents blank, there is no parent node whose secret a
  // leaf could hold.
  for (std::uint32_t i = 0; i < 4; ++i)
    leaves += std::string(i ? "," : "") + "{\"index\": " + std::to_string(i) + ", \"encryption_priv\": " +
              q(enc[i].private_key) + ", \"signature_priv\": " + q(sig[i].private_key) + ", \"path_secrets\": []}";
  leaves += "]";
  // The epoch is written here as a literal and must equal ctx.epoch, since the context takes part
  // in the path's encryption. The sender is likewise leaf 1, as in create_path.
  const std::string json = "[{\"cipher_suite\": 1, \"group_id\": " + q(ctx.group_id) + ", \"epoch\": 3, " +
                           "\"confirmed_transcript_hash\": " + q(ctx.confirmed_transcript_hash) +
                           ", \"ratchet_tree\": " + q(t) + ", \"leaves_private\": " + leaves +
                           ", \"update_paths\": [{\"sender\": 1, \"update_path\": " + q(p) +
                           ", \"path_secrets\": [], \"commit_secret\": " + q(created->commit_secret) +
                           ", \"tree_hash_after\": " + q(created->tree_hash) + "}]}]";
  EXPECT_EQ(run_runner("treekem", json), 0);
}

}  // namespace
