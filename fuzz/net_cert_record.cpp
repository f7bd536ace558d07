// The stored certificate record: read_cert_file on any bytes never reads past
// them, and a usable record encodes back to the same bytes.
#include <cstdlib>

#include "korvan/net/web_cert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  const ByteSpan in(data, size);
  auto f = http::read_cert_file(in);
  if (!f) return 0;
  if (f->cert_der.empty() || f->key_der.empty()) std::abort();
  auto again = http::encode_cert_file(f->cert_der, f->key_der, f->not_after);
  if (again.bytes() != Bytes(in.begin(), in.end())) std::abort();
  (void)http::key_matches_cert(f->cert_der, f->key_der);
  return 0;
}
