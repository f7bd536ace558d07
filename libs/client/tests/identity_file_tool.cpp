// Test-only companion of the browser tests: the native client's side of an
// identity file, through the client library. One JSON line on standard output.
//   export DIR PASSWORD   the identity of the client folder DIR (made when
//                         there is none) as a protected file, in Base64
//   import DIR PASSWORD   the file in standard input, Base64, taken into DIR
#include <iostream>
#include <iterator>
#include <string>

#include "korvan/base/encoding.hpp"
#include "korvan/client/secrets.hpp"

namespace {

int fail(const std::string& text) {
  std::cout << "{\"error\":\"" << text << "\"}\n";
  return 1;
}

std::string answer(const korvan::identity::Identity& id) {
  return "\"fingerprint\":\"" + korvan::identity::fingerprint(id.public_key()) + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvan;
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode == "export") {
    auto file = client::identity_export(argv[2], argv[3]);
    if (!file) return fail(file.error().text());
    auto id = client::identity_load(argv[2]);
    if (!id) return fail("no identity");
    std::cout << "{" << answer(*id) << ",\"file\":\"" << to_base64(*file) << "\"}\n";
    return 0;
  }
  if (mode == "import") {
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto bytes = from_base64(text.substr(0, text.find_last_not_of(" \r\n") + 1));
    if (!bytes) return fail("not Base64");
    auto id = client::identity_import(argv[2], *bytes, argv[3]);
    if (!id) return fail(id.error().text());
    std::cout << "{" << answer(*id) << "}\n";
    return 0;
  }
  std::cerr << "usage: korvan-identity-file export DIR PASSWORD | import DIR PASSWORD\n";
  return 2;
}
