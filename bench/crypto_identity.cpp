// Labelled Ed25519 signing and strict verification of a 64-byte message.
// Prints verify/sign and ours/raw libsodium verify (the labelled buffer's cost);
// identity_verify_floor_ns() is the floor that the MLS benchmarks divide by.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "identity_floor.hpp"
#include "ratio.hpp"
#include "korvan/crypto/identity.hpp"

namespace {

using namespace korvan;

// Members initialise in declaration order: key needs id, and sig needs both id and message, so
// those must stay above them.
struct Fixture {
  identity::Identity id = identity::Identity::generate();
  identity::PublicKey key = identity::parse_public_key(id.public_key()).value();
  Bytes message = Bytes(64, 0x5A);
  identity::Signature64 sig = identity::sign_labelled(id, identity::label::auth, message);
  Bytes raw_message;
  // Lays out label, one zero byte, then the message. BM_VerifyRaw checks the same sig against this
  // buffer, so the layout has to match what sign_labelled signs.
  Fixture() {
    ByteWriter w(raw_message);
    w.bytes(identity::label::auth);
    w.u8(0);
    w.bytes(message);
  }
};
// Built on the first call, which each benchmark makes before its timed loop, so key generation and
// signing stay out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Sign(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(identity::sign_labelled(f.id, identity::label::auth, f.message));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(identity::verify_labelled(f.key, identity::label::auth, f.message, f.sig));
}
BENCHMARK(BM_Verify);

// The buffer is already assembled here, whereas BM_Verify starts from label and message on each
// pass.
void BM_VerifyRaw(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_verify(f.key.bytes(), f.raw_message, f.sig));
}
BENCHMARK(BM_VerifyRaw);

void BM_ParsePublicKey(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(identity::parse_public_key(f.id.public_key()));
}
BENCHMARK(BM_ParsePublicKey);

}  // namespace

int main(int argc, char** argv) {
  auto times = korvan::bench::run_benchmarks(argc, argv, 5);
  // Ratios find results by name, so renaming a benchmark means changing these strings too. The
  // first name is the numerator: 105 ns against 100 ns prints 1.050 below. The target is only
  // printed; missing it doesn't change the exit status.
  std::printf("verify/sign: %.2f\n", times.ratio("BM_Verify", "BM_Sign"));
  std::printf("labelled verify/raw verify: %.3f (target: at most 1.05)\n", times.ratio("BM_Verify", "BM_VerifyRaw"));
  std::printf("public key parse/verify: %.2f\n", times.ratio("BM_ParsePublicKey", "BM_Verify"));
  std::printf("verify floor: %.0f ns\n", korvan::bench::identity_verify_floor_ns());
  benchmark::Shutdown();
}
