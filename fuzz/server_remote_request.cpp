// What a remote administrator's connection sends, as the server reads it:
// control frames, and the command text of each AdminRequest. A request
// either reads to a command or is refused with an answer that says why, and
// every answer leaves in pieces that stay inside the frame limit.
#include <cstdlib>
#include <string_view>

#include "korvan/proto/control.hpp"
#include "korvan/server/remote/remote.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes buf(data, data + size);
  std::vector<std::string> texts{std::string(reinterpret_cast<const char*>(data), size)};
  while (auto e = control::decode_frame(buf))
    if (auto* r = e->get<proto::AdminRequest>()) texts.push_back(r->json);
  for (const auto& text : texts) {
    auto read = remote::read_request(text);
    if (!read.command) {
      const auto* message = read.refusal.find("message");
      if (!message || !message->is_string() || message->as_string().empty()) std::abort();
    } else if (read.command->method() == "server.key_import") {
      std::abort();
    }
    auto pieces = remote::answer_pieces(json::compact(read.refusal));
    if (pieces.empty() || pieces.back().more) std::abort();
    for (auto& p : pieces)
      if (p.json.size() > remote::kPieceBytes) std::abort();
  }
  return 0;
}
