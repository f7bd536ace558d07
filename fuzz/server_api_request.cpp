// The admin API's request reader over any bytes, cut into reads at the
// places the first byte picks: it stops at the head and body limits, keeps
// no more body than announced, and the checks take whatever it read.
#include <cstdlib>
#include <string_view>

#include "korvan/server/admin/command_args.hpp"
#include "korvan/server/api/request.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % api::kReadChunk;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string key(64, 'a');
  api::RequestReader reader(key);
  auto step = api::RequestReader::Step::more;
  while (step == api::RequestReader::Step::more) {
    if (rest.empty()) {
      step = reader.ended();
      break;
    }
    auto n = std::min(chunk, rest.size());
    step = reader.feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (step == api::RequestReader::Step::refused) {
    auto s = reader.refusal();
    if (s != api::Status::bad_request && s != api::Status::too_large) std::abort();
    return 0;
  }
  auto& request = reader.request();
  if (request.body.size() > api::kMaxImportBody) std::abort();
  auto checked = api::check(request, key);
  if (checked.command.has_value() != (checked.status == api::Status::ok)) std::abort();
  // Past 64 KiB only an import with the right host and key gets through.
  if (request.body.size() > api::kMaxBody && checked.command &&
      !admin::get_if<admin::Command::SetupImport>(*checked.command))
    std::abort();
  (void)api::answer_bytes(checked.status, checked.command ? json::Value::object() : checked.body);
  return 0;
}
