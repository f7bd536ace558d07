#pragma once
// The Boss Room pages' calls: one reply per call, the servers this PC
// administers over kept connections, and setups to files and back.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/bossroom/events.hpp"
#include "korvan/bridge/bossroom_request.hpp"
#include "korvan/client/remote.hpp"
#include "korvan/client/saved_servers.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::bossroom {

inline constexpr std::size_t kServerNameChars = 64;
// A server that was offline is not tried again sooner.
inline constexpr auto kOfflinePause = std::chrono::seconds(5);

using Result = expected<json::Value, desktop::Error>;

// The loop's sender, shared by the replies of one page's calls.
class LockedSender {
 public:
  explicit LockedSender(Sender s) : s_(std::move(s)) {}
  expected<void, desktop::Error> post(BossRoomEvent e);

 private:
  std::mutex m_;
  Sender s_;
};

// Who gets the one reply of a call.
struct Replier {
  json::Value id;  // as the page sent it; null when it sent none
  int window = kBossRoomWindow;
  std::shared_ptr<LockedSender> sender;
};

// {"data"|"error", "id", "ok", "type":"reply"}, compact with sorted keys.
std::string reply_text(const json::Value& id, const Result& result);
// Posts the reply as Deliver; a loop that has ended drops it.
void send_reply(const Replier& replier, const Result& result);

// A remote failure as the page gets it: a code the page tells apart, then
// the text people read.
desktop::Error remote_error(const remote::RemoteError& e);

// {"fingerprint", "key", "name"} of this PC's user.
json::Value identity_json(const identity::Identity& id, const std::filesystem::path& data_dir);

using Connector = std::function<expected<remote::RemoteConnection, remote::RemoteError>(
    const asio::ip::udp::endpoint& address, const std::optional<std::string>& expected_fingerprint,
    const identity::Identity& identity, std::string_view name)>;
using ThisPcCall = std::function<Result(const json::Value& command)>;

// The remembered servers of a data folder and one slot per server named in
// a call: its kept connection and its last failure.
class Servers {
 public:
  struct Seams {
    std::shared_ptr<Clock> clock;  // monotonic time of failures
    Connector connect;             // remote::connect_blocking
    ThisPcCall this_pc;            // desktop::call_this_pc
    std::filesystem::path call_log;  // bossroom-calls.log of the desktop data folder
  };
  explicit Servers(std::filesystem::path data_dir, Seams seams = {});

  // The server on this PC for a blank server, else the remembered one.
  Result call_server(const std::optional<std::string>& server, const json::Value& command);

  std::vector<remote::Saved> load_server_list() const;
  expected<void, desktop::Error> add_saved_server(std::string_view address, std::string_view fingerprint, std::string_view name);
  expected<void, desktop::Error> remove_saved_server(std::string_view address);
  // Drops the connection and the failure: the next call connects afresh.
  void forget_server_connection(std::string_view address);

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  struct Slot {
    std::mutex m;
    std::optional<std::pair<TimePoint, remote::RemoteError>> failure;
    std::shared_ptr<remote::RemoteConnection> connection;
  };
  std::shared_ptr<Slot> slot(std::string_view address);
  expected<json::Value, remote::RemoteError> call_remote(std::string_view server, const json::Value& command);
  expected<std::shared_ptr<remote::RemoteConnection>, remote::RemoteError> connection_for(std::string_view server);

  std::filesystem::path data_dir_;
  Seams seams_;
  std::mutex slots_m_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

// Learns a server's key, name and version with an unpinned connection that
// is closed again; nothing is remembered.
Result probe_server(const std::filesystem::path& data_dir, std::string_view address, const Connector& connect = {});

// The folder exports go to: KORVAN_DATA_DIR/exports when that is set, else
// the Documents folder.
std::filesystem::path export_folder();
// {"path"} of the written file; `reveal` shows it in the file manager.
Result export_setup(Servers& servers, const req::SetupExport& r, const std::filesystem::path& folder,
                    const std::function<void(const std::filesystem::path&)>& reveal = {});
// The "data" of the server's answer, as it came.
Result import_setup(Servers& servers, const req::SetupImport& r);
// The payload of an admin answer whose "ok" is true; else its "message" or "refused".
Result admin_payload(const json::Value& answer);

}  // namespace korvan::bossroom
