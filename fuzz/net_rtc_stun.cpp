// The STUN reader of the WebRTC side: the endpoint's user-name routing and
// the stack's connectivity-check checks.
#include <cstddef>
#include <cstdint>

#include "korvan/net/rtc.hpp"
#include "rtc/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvan::ByteSpan in(data, size);
  if (auto names = korvan::rtc::stun_username(in)) {
    (void)korvan::rtc::stun::check_binding_request(in, names->local, names->local);
  }
  if (auto m = korvan::rtc::stun::parse(in)) {
    (void)korvan::rtc::stun::integrity_ok(in, *m, korvan::as_bytes("password"));
    (void)korvan::rtc::stun::fingerprint_ok(in, *m);
    (void)korvan::rtc::stun::xor_mapped_address(*m);
  }
  return 0;
}
