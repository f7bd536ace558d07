// Tool calls over any arguments: the first byte picks the tool, the rest is
// the arguments' JSON. A call either fails with one of its two texts or
// gives an object of the tool's method holding only its parameters, which
// the command reader then takes or refuses without harm.
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvan/server/admin/command.hpp"
#include "korvan/server/admin/tools.hpp"

using namespace korvan;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& tool = admin::tools()[data[0] % admin::tools().size()];
  auto args = json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!args) return 0;
  auto got = admin::tool_command(tool, *args, 1'700'000'000);
  if (!got) {
    const auto& e = got.error().text();
    if (!ends_with(e, " is missing") && !ends_with(e, " must be a integer") && !ends_with(e, " must be a boolean") &&
        !ends_with(e, " must be a string"))
      std::abort();
    return 0;
  }
  if (!got->is_object()) std::abort();
  const auto* cmd = got->find("cmd");
  if (!cmd || !cmd->is_string() || cmd->as_string() != tool.method) std::abort();
  // A ban's hours become its end; every other tool passes its parameters on as they are.
  const bool ban = tool.method == "user.ban";
  for (const auto& m : got->as_object()) {
    if (m.key == "cmd" || (ban && m.key == "until_unix")) continue;
    bool known = false;
    for (const auto& p : tool.params) known = known || (p.name == m.key && !(ban && m.key == "hours"));
    if (!known) std::abort();
  }
  auto command = admin::Command::from_json_value(*got);
  if (command && command->method() != tool.method) std::abort();
  return 0;
}
