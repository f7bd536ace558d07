// Runs the WebSession case table in WebAssembly and prints one line per case.
// "interop [file hex]" prints instead what the native tests compare: the
// fixed exchange's events, an identity file written here, and the
// fingerprint of the identity in the file given.
#include <cstdio>
#include <cstring>

#include "korvan/base/encoding.hpp"
#include "web_cases.hpp"

int main(int argc, char** argv) {
  using namespace korvan;
  if (argc > 1 && std::strcmp(argv[1], "interop") == 0) {
    std::printf("events %s\n", webtest::transcript_events().c_str());
    const auto texts = webtest::qr_texts();
    for (std::size_t i = 0; i < texts.size(); ++i) std::printf("qr%zu %s\n", i, web::qr(texts[i]).c_str());
    auto file = web::export_identity(Bytes(32, 5), "correct horse", Bytes(16, 7));
    std::printf("identity %s\n", file ? to_hex(*file).c_str() : "-");
    if (argc > 2) {
      auto bytes = from_hex(argv[2]);
      auto secret = bytes ? web::import_identity(*bytes, "correct horse") : unexpected(web::WebError{});
      auto fp = secret ? web::identity_fingerprint(*secret) : unexpected(secret.error());
      std::printf("imported %s\n", fp ? fp->c_str() : ("error " + fp.error().text()).c_str());
    }
    return 0;
  }
  int failed = 0;
  for (const auto& c : webtest::web_cases()) {
    const std::string why = c.run();
    std::printf("%s %s%s%s\n", why.empty() ? "ok" : "FAIL", c.name, why.empty() ? "" : ": ", why.c_str());
    failed += !why.empty();
  }
  std::printf("%d failed\n", failed);
  return failed == 0 ? 0 : 1;
}
