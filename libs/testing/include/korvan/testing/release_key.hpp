#pragma once
// The tests' release key. Its secret lies in data/release-key, so no build
// carries it: a build with its tests trusts it only where
// KORVAN_TEST_RELEASE_KEY names it, and only the tests set that.
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {

inline constexpr const char* kReleaseKeyVariable = "KORVAN_TEST_RELEASE_KEY";

// Its public half as keygen printed it, 44 characters.
inline std::string tests_release_key() {
  std::string text = read(std::filesystem::path(KORVAN_TESTING_DATA) / "release-key" / "release.pub");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// This process (and the programs it starts) trusts the tests' key while it lives.
struct TrustTestsReleaseKey {
  TrustTestsReleaseKey() { ::setenv(kReleaseKeyVariable, tests_release_key().c_str(), 1); }
  ~TrustTestsReleaseKey() { ::unsetenv(kReleaseKeyVariable); }
  TrustTestsReleaseKey(const TrustTestsReleaseKey&) = delete;
  TrustTestsReleaseKey& operator=(const TrustTestsReleaseKey&) = delete;
};

}  // namespace korvan::test
