// MLS groups of 2, 16, 128 and 256 members: external join (GroupInfo to commit),
// processing that commit by an existing member, and encrypt + decrypt of a
// 200-byte chat message; SFrame seal + open of a 120-byte voice frame. Each
// figure is printed beside its cryptographic floor measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include "korvan/crypto/hpke/hpke.hpp"
#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/key_schedule.hpp"
#include "korvan/crypto/mls/suite.hpp"
#include "korvan/crypto/mls/tree_math.hpp"
#include "korvan/crypto/primitives.hpp"
#include "ratio.hpp"

namespace {

using namespace korvan;

struct Fixture {
  identity::Identity id_a = identity::Identity::generate();
  mls::MlsClient a = *mls::new_client(id_a);
  mls::Group group_a;            // the existing member that processes commits
  std::optional<mls::Group> last;  // the newest member, in step with group_a
  Bytes group_info;
  identity::Identity id_j = identity::Identity::generate();
  mls::MlsClient joiner = *mls::new_client(id_j);
  Bytes join_commit;             // joiner's commit against group_info
  // What the floors need to repeat.
  std::size_t leaves = 0, path_nodes = 0, ciphertexts = 0, receiver_nodes = 0;
  // Node hashes: the whole tree the joiner receives, and what both sides
  // hash afresh once the new leaf is in (the new blank nodes when the tree
  // grows, the direct path and the parent hashes of the update path).
  std::size_t tree_nodes = 0, parent_checks = 0, rehashed = 0;
  Bytes info_tbs, commit_tbs;  // as long as the signed GroupInfo and commit

  explicit Fixture(int members) : group_a(*mls::create_group(a, Bytes(36, 0x11))) {
    for (int i = 1; i < members; ++i) {
      auto id = identity::Identity::generate();
      auto c = *mls::new_client(id);
      auto j = *mls::join_external(c, *mls::group_info(group_a));
      (void)*mls::receive(group_a, j.commit);
      last = std::move(j.group);
    }
    group_info = *mls::group_info(group_a);
    auto j = *mls::join_external(joiner, group_info);
    join_commit = j.commit;
    leaves = mls::members(group_a).size();
    auto msg = *mls::decode_all<mls::MlsMessage>(join_commit);
    const auto& commit = std::get<mls::Commit>(std::get<mls::PublicMessage>(msg.body).content.body);
    path_nodes = commit.path->nodes.size();
    for (const auto& n : commit.path->nodes) ciphertexts += n.encrypted_path_secret.size();
    const auto& before = group_a.tree();
    tree_nodes = before.node_count();
    for (std::uint32_t p = 1; p < before.node_count(); p += 2)
      if (before.parent(p)) parent_checks += 2;  // one per child side
    const auto after_nodes = j.group.tree().node_count();
    rehashed = (after_nodes - before.node_count()) + mls::tree_math::log2(after_nodes) + 1 + path_nodes;
    info_tbs.assign(group_info.size(), 0x21);
    commit_tbs.assign(join_commit.size(), 0x22);
    // Nodes the existing member (leaf 0) derives: from the one it decrypts up to the root.
    const auto& tree = j.group.tree();
    const auto fdp = tree.filtered_direct_path(j.group.own_leaf());
    for (std::size_t i = 0; i < fdp.size(); ++i)
      if (mls::tree_math::in_subtree(0, fdp[i].copath)) receiver_nodes = fdp.size() - i;
  }
};

Fixture& fixture(int n) {
  static std::map<int, std::unique_ptr<Fixture>> all;
  auto& f = all[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

struct Keys {
  crypto::Ed25519KeyPair sig = crypto::ed25519_generate();
  Bytes message = Bytes(200, 0x33);
  crypto::Signature64 signature = crypto::ed25519_sign(sig.seed, sig.public_key, message);
  hpke::KeyPair kem = hpke::derive_key_pair(Bytes(32, 1));
  Bytes secret = Bytes(32, 2);
};
Keys& keys() {
  static Keys k;
  return k;
}

void verify_once() {
  auto& k = keys();
  benchmark::DoNotOptimize(crypto::ed25519_verify(k.sig.public_key, k.message, k.signature));
}
// A signature over a long message costs its hashing too.
struct LongSignature {
  Bytes message;
  crypto::Signature64 signature;
};
LongSignature long_signature(const Bytes& message) {
  auto& k = keys();
  return {message, crypto::ed25519_sign(k.sig.seed, k.sig.public_key, message)};
}
// One node hash of the tree: a leaf's encoding, or a short parent or blank node.
void hash_once(std::size_t size) {
  static const Bytes input(400, 0x55);
  benchmark::DoNotOptimize(mls::suite::hash(ByteSpan(input).first(size)));
}
constexpr std::size_t kLeafEncoding = 280, kShortNode = 100;
// The epoch's key schedule, its confirmation tag and both transcript hashes.
void key_schedule_once() {
  auto& k = keys();
  static const Bytes context(120, 0x66);
  auto s = mls::EpochSecrets::derive(k.secret, k.secret, {}, context);
  benchmark::DoNotOptimize(mls::suite::mac(s.confirmation_key, context));
  hash_once(kShortNode);
  hash_once(kShortNode);
}
void seal_once() {
  auto& k = keys();
  benchmark::DoNotOptimize(hpke::seal_base(k.kem.public_key, {}, {}, k.secret));
}

void BM_Join(benchmark::State& state, int n) {
  auto& f = fixture(n);
  for (auto _ : state) benchmark::DoNotOptimize(mls::join_external(f.joiner, f.group_info));
}
void sign_once() {
  auto& k = keys();
  benchmark::DoNotOptimize(crypto::ed25519_sign(k.sig.seed, k.sig.public_key, k.message));
}

// Every primitive the join makes: per leaf its credential (the identity's
// signature over the MLS key, whose identity key is a point to decode) and its
// leaf signature; the GroupInfo signature over the whole tree; the own new
// leaf's key pair and credential; the new leaf and the commit signed; the tree
// hash, the parent-hash checks and the rehashing after the path; the path's
// secrets, key pairs and ciphertexts; the ExternalInit; the key schedule.
void BM_JoinFloor(benchmark::State& state, int n) {
  auto& f = fixture(n);
  auto& k = keys();
  const auto info = long_signature(f.info_tbs);
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.leaves; ++i) {
      benchmark::DoNotOptimize(crypto::ed25519_point_decodes(k.sig.public_key));
      verify_once();  // credential
      verify_once();  // leaf signature
    }
    benchmark::DoNotOptimize(crypto::ed25519_verify(k.sig.public_key, info.message, info.signature));
    benchmark::DoNotOptimize(hpke::derive_key_pair(k.secret));  // the own leaf
    benchmark::DoNotOptimize(crypto::ed25519_point_decodes(k.sig.public_key));
    verify_once();  // the own credential
    sign_once();    // the new leaf
    benchmark::DoNotOptimize(crypto::ed25519_sign(k.sig.seed, k.sig.public_key, f.commit_tbs));
    for (std::size_t i = 0; i < f.tree_nodes; ++i) hash_once(i % 2 == 0 ? kLeafEncoding : kShortNode);
    for (std::size_t i = 0; i < f.parent_checks + f.rehashed; ++i) hash_once(kShortNode);
    for (std::size_t i = 0; i < f.path_nodes; ++i) {
      benchmark::DoNotOptimize(mls::suite::derive_secret(k.secret, "node"));
      benchmark::DoNotOptimize(mls::suite::derive_secret(k.secret, "path"));
      benchmark::DoNotOptimize(hpke::derive_key_pair(k.secret));
    }
    for (std::size_t i = 0; i < f.ciphertexts; ++i) seal_once();
    benchmark::DoNotOptimize(hpke::setup_base_s(k.kem.public_key, {}));
    key_schedule_once();
  }
}

void BM_ProcessCommit(benchmark::State& state, int n) {
  auto& f = fixture(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<mls::Group>(f.group_a);
    state.ResumeTiming();
    benchmark::DoNotOptimize(copy->receive(f.join_commit));
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
}
// The commit's signature over its whole content, the new leaf's signature and
// credential; the rehashing after the path; the path secret opened with the
// key the member holds, the secrets and key pairs above it derived; the
// external key pair derived and the ExternalInit opened; the key schedule.
void BM_ProcessCommitFloor(benchmark::State& state, int n) {
  auto& f = fixture(n);
  auto& k = keys();
  auto sealed = *hpke::seal_base(k.kem.public_key, {}, {}, k.secret);
  const auto commit = long_signature(f.commit_tbs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ed25519_point_decodes(k.sig.public_key));  // the joiner's identity key
    benchmark::DoNotOptimize(crypto::ed25519_verify(k.sig.public_key, commit.message, commit.signature));
    verify_once();  // credential
    verify_once();  // leaf signature
    for (std::size_t i = 0; i < f.rehashed; ++i) hash_once(kShortNode);
    benchmark::DoNotOptimize(
        hpke::open_base(sealed.enc, k.kem.private_key, {}, {}, sealed.ciphertext, k.kem.public_key));
    for (std::size_t i = 0; i < f.receiver_nodes; ++i) {
      benchmark::DoNotOptimize(mls::suite::derive_secret(k.secret, "node"));
      benchmark::DoNotOptimize(mls::suite::derive_secret(k.secret, "path"));
      benchmark::DoNotOptimize(hpke::derive_key_pair(k.secret));
    }
    benchmark::DoNotOptimize(hpke::derive_key_pair(k.secret));  // the external key
    benchmark::DoNotOptimize(hpke::setup_base_r(sealed.enc, k.kem.private_key, {}, k.kem.public_key));
    key_schedule_once();
  }
}

void BM_Chat(benchmark::State& state, int n) {
  auto& f = fixture(n);
  const Bytes text(200, 'x');
  (void)mls::members(*f.last);  // the member list is checked once per epoch
  for (auto _ : state) {
    auto m = mls::encrypt(f.group_a, text);
    benchmark::DoNotOptimize(mls::receive(*f.last, *m));
  }
}
// One signature, one verification, and the sealing and opening of the content and the sender data.
void BM_ChatFloor(benchmark::State& state, int) {
  auto& k = keys();
  const Bytes key(16, 5), nonce(12, 6), body(300, 7), sd(12, 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ed25519_sign(k.sig.seed, k.sig.public_key, k.message));
    verify_once();
    auto c = *crypto::aes_gcm_seal(key, nonce, {}, body);
    benchmark::DoNotOptimize(crypto::aes_gcm_open(key, nonce, {}, c));
    auto s = *crypto::aes_gcm_seal(key, nonce, {}, sd);
    benchmark::DoNotOptimize(crypto::aes_gcm_open(key, nonce, {}, s));
  }
}

void BM_Sframe(benchmark::State& state) {
  auto& f = fixture(2);
  auto sender = *mls::voice_keys(f.group_a);
  auto receiver = *mls::voice_keys(*f.last);
  const Bytes frame(120, 0x44);
  // Into buffers made once, as the floor's are.
  Bytes sealed, opened;
  for (auto _ : state) {
    sealed.clear();
    benchmark::DoNotOptimize(sender.seal_into(frame, sealed));
    benchmark::DoNotOptimize(receiver.open_into(sealed, opened));
  }
}
// Two AES-GCM operations on a key scheduled once, as a voice key is, into
// buffers made once.
void BM_SframeFloor(benchmark::State& state) {
  const Bytes key(32, 5), nonce(12, 6), frame(120, 0x44);
  auto gk = *crypto::GcmKey::create(key);
  Bytes sealed(frame.size() + crypto::kGcmTagSize), opened(frame.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(gk.seal_into(nonce, {}, frame, sealed));
    benchmark::DoNotOptimize(gk.open_into(nonce, {}, sealed, opened));
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : {2, 16, 128, 256}) {
    fixture(n);  // groups are built before anything is timed
    const auto sz = std::to_string(n);
    const auto us = benchmark::kMicrosecond;
    benchmark::RegisterBenchmark(("BM_Join/" + sz).c_str(), BM_Join, n)->Unit(us);
    benchmark::RegisterBenchmark(("BM_JoinFloor/" + sz).c_str(), BM_JoinFloor, n)->Unit(us);
    benchmark::RegisterBenchmark(("BM_ProcessCommit/" + sz).c_str(), BM_ProcessCommit, n)->Unit(us);
    benchmark::RegisterBenchmark(("BM_ProcessCommitFloor/" + sz).c_str(), BM_ProcessCommitFloor, n)->Unit(us);
    benchmark::RegisterBenchmark(("BM_Chat/" + sz).c_str(), BM_Chat, n)->Unit(us);
    benchmark::RegisterBenchmark(("BM_ChatFloor/" + sz).c_str(), BM_ChatFloor, n)->Unit(us);
  }
  benchmark::RegisterBenchmark("BM_Sframe", BM_Sframe)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_SframeFloor", BM_SframeFloor)->Unit(benchmark::kMicrosecond);
  auto r = korvan::bench::run_benchmarks(argc, argv, 3);
  // CPU time: on a busy machine the waits for a core would otherwise land on
  // whichever side was unlucky.
  std::printf("\nratios against the floor, in CPU time\n");
  const std::pair<const char*, double> ops[] = {{"BM_Join", 1.5}, {"BM_ProcessCommit", 1.5}, {"BM_Chat", 1.2}};
  for (const auto& [op, target] : ops)
    for (int n : {2, 16, 128, 256}) {
      const std::string a = std::string(op) + "/" + std::to_string(n);
      const std::string b = std::string(op) + "Floor/" + std::to_string(n);
      std::printf("%-20s %3d members: %.2f (target at most %.1f)\n", op + 3, n, r.cpu_ratio(a, b), target);
    }
  std::printf("%-20s             : %.2f (target at most 1.2)\n", "Sframe seal+open",
              r.cpu_ratio("BM_Sframe", "BM_SframeFloor"));
  benchmark::Shutdown();
}
