// Any bytes as a feed answer and as a signature file: an accepted release
// keeps the rules it was checked by, and no signature file verifies by chance.
#include <cstdlib>
#include <string_view>

#include "korvan/update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  using namespace korvan::update;
  const ByteSpan in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = parse_feed(in, "updates.test")) {
    if (!Version::parse(r->version) || r->size == 0 || r->size > kInstallerLimit) std::abort();
    if (r->name.size() < 4 || r->name.size() > 100 || !r->name.ends_with(kInstallerEnding)) std::abort();
    if (r->sha256.size() != 64 || !r->url_path.starts_with("/")) std::abort();
    if (r->notes.find_first_of("\t\r") != std::string::npos) std::abort();
    if (verify_release(*r, in)) std::abort();
  }
  if (auto path = release_url_path(text, "updates.test"))
    if (!path->starts_with("/") || path->find_first_of(" \\") != std::string::npos) std::abort();
  (void)is_newer(text, "1.6.0");
  return 0;
}
