// korvan-wire: decodes one control frame given in hex and prints the Envelope.
//   korvan-wire <hex>           the Envelope's fields in text form
//   korvan-wire --encode <hex>  the Envelope encoded again, in hex, without prefix
// Exit code 0 only for one decoded Envelope and nothing after it.
#include <cstdio>
#include <string>
#include <string_view>

#include "korvan/base/encoding.hpp"
#include "korvan/proto/control.hpp"
#include "korvan/proto/text.hpp"

int main(int argc, char** argv) {
  bool encode = false;
  std::string_view hex;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--encode") {
      encode = true;
    } else {
      hex = a;
    }
  }
  // Nothing to decode is a mistake in the call, not an empty frame.
  auto bytes = korvan::from_hex(hex);
  if (hex.empty() || !bytes) {
    std::fprintf(stderr, "usage: korvan-wire [--encode] <frame in hex>\n");
    return 2;
  }
  auto env = korvan::control::decode_frame(*bytes);
  if (!env) {
    std::printf("%s\n", env.error().text().c_str());
    return 1;
  }
  // One frame: bytes after it would be another frame, or a wrong prefix.
  if (!bytes->empty()) {
    std::printf("%zu bytes after the frame\n", bytes->size());
    return 1;
  }
  if (encode) {
    korvan::Bytes out;
    env->encode(out);
    std::printf("%s\n", korvan::to_hex(out).c_str());
  } else {
    std::fputs(korvan::proto::to_text(*env).c_str(), stdout);
  }
  return 0;
}
