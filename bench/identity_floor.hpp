#pragma once
// The cost of one labelled-signature check of a 64-byte message, measured in
// the calling run. Benchmarks of work that must check signatures (MLS joins,
// commits) print their time as a multiple of this floor.
#include <chrono>

#include "korvan/crypto/identity.hpp"

namespace korvan::bench {

inline double identity_verify_floor_ns(int rounds = 2000) {
  using clock = std::chrono::steady_clock;
  const identity::Identity id = identity::Identity::generate();
  const auto key = identity::parse_public_key(id.public_key()).value();
  const Bytes message(64, 0x5A);
  const auto sig = identity::sign_labelled(id, identity::label::mls_key, message);
  volatile bool all = true;
  for (int i = 0; i < rounds / 10; ++i) all = all && identity::verify_labelled(key, identity::label::mls_key, message, sig);
  const auto start = clock::now();
  for (int i = 0; i < rounds; ++i) all = all && identity::verify_labelled(key, identity::label::mls_key, message, sig);
  const auto took = std::chrono::duration<double, std::nano>(clock::now() - start).count();
  return all ? took / rounds : 0.0;
}

}  // namespace korvan::bench
