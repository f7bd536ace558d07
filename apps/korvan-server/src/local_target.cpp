#include "local_target.hpp"

#include "korvan/base/files.hpp"
#include "korvan/server/api/client.hpp"

namespace korvan::main {
namespace {

// A running server holds its data folder's lock the whole run.
bool held_by_a_server(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder / "server.lock", ec)) return false;
  auto lock = files::Lock::try_acquire(folder / "server.lock");
  return !lock && lock.error().kind == files::Error::Kind::busy;
}

}  // namespace

std::string unreachable_text(const server::Error& failure, const std::filesystem::path& folder) {
  using K = server::Error::Kind;
  if (failure.kind != K::no_server && failure.kind != K::no_admin_key) return failure.text();
  if (held_by_a_server(folder))
    return "the Korvan server running on this PC with the data folder " + folder.string() +
           " was started with --no-admin and takes no admin commands; restart it without --no-admin";
  if (failure.kind == K::no_admin_key)
    return failure.text() + " (no server with its admin API has run on this folder; start one, or name its folder "
                            "with --data-dir)";
  return failure.text();
}

AdminTarget local_target(std::string key, std::filesystem::path folder) {
  return [key = std::move(key), folder = std::move(folder)](const json::Value& command)
             -> expected<json::Value, std::string> {
    auto answer = api::send_command(key, command);
    if (!answer) return unexpected(unreachable_text(answer.error(), folder));
    return std::move(*answer);
  };
}

}  // namespace korvan::main
