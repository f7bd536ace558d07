// The WebAssembly build against this one: the same events for the same
// exchange, and identity files that each side reads from the other. Needs
// the module's case runner (make wasm); skipped where it was not built.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "korvan/base/encoding.hpp"
#include "korvan/bridge/records.hpp"
#include "web_cases.hpp"

namespace {

using namespace korvan;

std::filesystem::path runner() {
  if (const char* dir = std::getenv("KORVAN_WASM_DIR")) return std::filesystem::path(dir) / "web_cases.js";
  return std::filesystem::path(KORVAN_SOURCE_ROOT) / "build" / "wasm" / "web_cases.js";
}

// The runner's lines by their first word.
std::map<std::string, std::string> run_interop(const std::string& file_hex) {
  const std::string cmd = "node --no-experimental-fetch '" + runner().string() + "' interop " + file_hex;
  std::map<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  std::array<char, 65536> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) text.append(buf.data(), n);
  pclose(p);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    const auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
    at = end + 1;
  }
  return out;
}

TEST(WebWasm, SameEventsAndIdentityFilesBothWays) {
  if (!std::filesystem::exists(runner())) {
    // make test builds the module first and asks for it, so there it is a failure.
    if (std::getenv("KORVAN_REQUIRE_WASM")) FAIL() << "no WebAssembly build at " << runner();
    GTEST_SKIP() << "no WebAssembly build at " << runner();
  }
  auto native_file = web::export_identity(Bytes(32, 6), "correct horse", Bytes(16, 8));
  ASSERT_TRUE(native_file);
  auto got = run_interop(to_hex(*native_file));

  EXPECT_EQ(got["events"], webtest::transcript_events());

  // Written in WebAssembly, read here.
  auto wasm_file = from_hex(got["identity"]);
  ASSERT_TRUE(wasm_file);
  auto secret = web::import_identity(*wasm_file, "correct horse");
  ASSERT_TRUE(secret);
  EXPECT_EQ(*web::identity_fingerprint(*secret), *web::identity_fingerprint(Bytes(32, 5)));
  // Written here, read in WebAssembly.
  EXPECT_EQ(got["imported"], *web::identity_fingerprint(Bytes(32, 6)));

  // The module's QR codes are the desktop encoder's.
  const auto texts = webtest::qr_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string want = json::sorted(bridge::qr_json(bridge::qr_code(texts[i])));
    EXPECT_EQ(got["qr" + std::to_string(i)], want) << texts[i].substr(0, 40);
  }
}

}  // namespace
