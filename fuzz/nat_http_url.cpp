// URL parsing and joining over any text: no crash, and an accepted URL's text
// form parses back to the same URL, joined or not.
#include <cstdlib>
#include <string_view>

#include "korvan/nat/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan::nat;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\n');
  auto first = text.substr(0, split);
  auto second = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  auto check = [](const http::HttpUrl& u) {
    if (u.path.empty() || u.path[0] != '/') std::abort();
    auto again = http::parse_url(u.to_string());
    if (!again || !(*again == u)) std::abort();
  };
  auto base = http::parse_url(first);
  if (base) check(*base);
  http::HttpUrl fallback{korvan::nat::Ipv4::of(192, 168, 1, 1), 5000, "/dev/desc.xml"};
  if (auto joined = http::join_url(base ? *base : fallback, second)) check(*joined);
  return 0;
}
