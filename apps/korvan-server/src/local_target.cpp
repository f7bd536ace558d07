/*
 * Finds the admin key of a data folder and builds the function that sends commands with it,
 * turning each failure into a sentence for the user. Reading the key and sending a command share
 * one retry loop, which repeats only while the folder's lock is held and its admin API is still
 * coming. The lock and the API state are looked at again when the failure is put into words, so
 * the text describes the folder as it is after the waiting.
 */
#include "local_target.hpp"

#include <thread>

#include "korvan/base/files.hpp"
#include "korvan/server/api/client.hpp"
#include "korvan/server/core/data_dir.hpp"

namespace korvan::main {
namespace {

// A running server holds its data folder's lock the whole run.
bool held_by_a_server(const std::filesystem::path& folder) {
  // The error code keeps exists() from throwing; a folder that cannot be looked at counts as
  // having no server. Below, only a busy lock means a server, not a lock that fails for another
  // reason.
  std::error_code ec;
  if (!std::filesystem::exists(folder / "server.lock", ec)) return false;
  auto lock = files::Lock::try_acquire(folder / "server.lock");
  return !lock && lock.error().kind == files::Error::Kind::busy;
}

// A server holds the folder and its admin API is on its way: it takes the
// lock first and listens a moment later.
bool starting(const std::filesystem::path& folder) {
  return held_by_a_server(folder) && paths::admin_api_of(folder) == paths::AdminApi::coming;
}

// The two failures that waiting can cure; patiently returns any other at once.
bool unreachable(const server::Error& failure) {
  return failure.kind == server::Error::Kind::no_server || failure.kind == server::Error::Kind::no_admin_key;
}

// `attempt` again while it finds no admin API and the server is starting.
template <class Attempt>
auto patiently(const std::filesystem::path& folder, std::chrono::milliseconds patience, Attempt attempt) {
  // A steady clock, so that setting the PC's time neither cuts nor stretches the wait. With a
  // patience of 0 there is exactly one attempt.
  auto until = std::chrono::steady_clock::now() + patience;
  auto got = attempt();
  while (!got && unreachable(got.error()) && std::chrono::steady_clock::now() < until && starting(folder)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = attempt();
  }
  return got;
}

}  // namespace

std::string unreachable_text(const server::Error& failure, const std::filesystem::path& folder) {
  if (!unreachable(failure)) return failure.text();
  if (held_by_a_server(folder)) {
    auto running = "the Korvan server running on this PC with the data folder " + folder.string();
    switch (paths::admin_api_of(folder)) {
      case paths::AdminApi::off:
        return running + " was started with --no-admin and takes no admin commands; restart it without --no-admin";
      case paths::AdminApi::hosted:
        return running + " is the one the Korvan app hosts, which takes no admin commands from here; manage it in "
                         "the app";
      // Reached once the patience has run out before the API came up; the text below the switch
      // covers it.
      case paths::AdminApi::coming: break;
    }
    return running + " is still starting and its admin API does not answer yet; try again in a moment";
  }
  if (failure.kind == server::Error::Kind::no_admin_key)
    return failure.text() + " (no server with its admin API has run on this folder; start one, or name its folder "
                            "with --data-dir)";
  return failure.text();
}

expected<std::string, std::string> local_admin_key(const std::filesystem::path& folder,
                                                   std::chrono::milliseconds patience) {
  auto key = patiently(folder, patience, [&] { return admin_key::read(folder); });
  if (!key) return unexpected(unreachable_text(key.error(), folder));
  return std::move(*key);
}

AdminTarget local_target(std::string key, std::filesystem::path folder, std::chrono::milliseconds patience) {
  // The function owns its key and folder, because it outlives this call. Each command sent gets
  // the full patience anew, but the key stays the one given here.
  return [key = std::move(key), folder = std::move(folder), patience](const json::Value& command)
             -> expected<json::Value, std::string> {
    auto answer = patiently(folder, patience, [&] { return api::send_command(key, command); });
    if (!answer) return unexpected(unreachable_text(answer.error(), folder));
    return std::move(*answer);
  };
}

}  // namespace korvan::main
