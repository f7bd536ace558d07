// The router HTTP answer parser over any bytes, open and final: no crash, a
// complete answer stays within the bytes and the cap, and what is complete
// before the end stays complete at the end.
#include <cstdlib>
#include <variant>

#include "korvan/nat/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan::nat;
  const korvan::ByteSpan d(data, size);
  auto open = http::parse_response(d, false);
  auto final = http::parse_response(d, true);
  if (std::holds_alternative<http::Incomplete>(final)) std::abort();
  if (auto* r = std::get_if<http::HttpResponse>(&open)) {
    auto* f = std::get_if<http::HttpResponse>(&final);
    if (!f || f->body != r->body || f->status != r->status) std::abort();
  }
  if (auto* f = std::get_if<http::HttpResponse>(&final)) {
    if (f->body.size() > size || f->status < 100 || f->status > 599) std::abort();
  }
  return 0;
}
