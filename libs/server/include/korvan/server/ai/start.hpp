#pragma once
// One start of the AI participant: the context its tasks share, the running
// tasks (one per channel path, and the steward's), and the server's slot.
// Every task is an Asio coroutine on a strand of its own with its own
// cancellation; dropping the running AI aborts them all without waiting.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvan/server/ai/act.hpp"
#include "korvan/server/ai/provider.hpp"
#include "korvan/server/ai/questions.hpp"
#include "korvan/server/ai/report.hpp"
#include "korvan/server/ai/vision.hpp"
#include "korvan/base/bytes.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/core/locked.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::ai {

using server::records::AiSettings;
using server::AiNotice;
// The identity keys under which the AI's connections log in, sorted.
using KeySet = std::set<Bytes>;

// The notices for the AI: room for 64; a reader that falls behind skips
// what was written over and learns how much. Each notice is stamped with the
// channel whose connection delivers it, the first at the time it was sent,
// so that a connection that becomes the first never delivers older ones.
class AiEvents {
 public:
  static constexpr std::size_t kRoom = 64;
  class Reader {
   public:
    std::optional<AiNotice> next();
    // The next notice for the connection of `path`; an unstamped one is for
    // whichever connection is the first now (`first`).
    std::optional<AiNotice> next_for(std::string_view path, bool first);
    std::uint64_t lost() const { return lost_; }

   private:
    friend class AiEvents;
    Reader(std::shared_ptr<AiEvents> events, std::uint64_t at) : events_(std::move(events)), at_(at) {}
    std::shared_ptr<AiEvents> events_;
    std::uint64_t at_;
    std::uint64_t lost_ = 0;
  };
  void send(AiNotice notice);
  // Sees what is sent from now on.
  static Reader subscribe(const std::shared_ptr<AiEvents>& events);
  // Names the channel that delivers what is sent; set once, before any send.
  void stamp_with(std::function<std::string()> first) { first_ = std::move(first); }

 private:
  struct Entry {
    AiNotice notice;
    std::string by;  // empty: not stamped
  };
  std::function<std::string()> first_;
  std::mutex m_;
  std::deque<Entry> ring_;
  std::uint64_t sent_ = 0;
};

// A running task: started on its own strand, aborted from any thread.
class AiTask : public std::enable_shared_from_this<AiTask> {
 public:
  static std::shared_ptr<AiTask> spawn(const asio::any_io_executor& ex, asio::awaitable<void> body);
  explicit AiTask(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)) {}
  // Asks the task to end; does not wait for it.
  void abort();
  bool ended() const { return ended_.load(); }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> ended_{false};
};

struct AiContext;

// Where the AI's task bodies come from.
struct TaskFactory {
  std::function<asio::awaitable<void>(std::shared_ptr<AiContext>, std::string path, identity::Identity id)> connection;
  std::function<asio::awaitable<void>(std::shared_ptr<AiContext>)> steward;
};
// Bodies that only wait to be aborted, for tests of the start alone.
TaskFactory stand_in_tasks();
// The server's own: a supervised connection per channel.
TaskFactory participant_tasks();

class AiHost;

// Kicks, bans and confirmed actions at once; each is one short admin command.
inline constexpr std::size_t kDutyWorkers = 4;
// Tests of the service at once; more wait their turn.
inline constexpr std::size_t kTestWorkers = 4;

// Shared by every task of one start; the settings never change in it.
struct AiContext {
  AiSettings settings;  // normalised
  std::string api_key;  // empty when none is stored
  std::optional<std::filesystem::path> data_folder;
  asio::ip::udp::endpoint server_address;
  Bytes server_key;
  std::shared_ptr<AiEvents> events = std::make_shared<AiEvents>();
  std::shared_ptr<AiHost> host;
  std::shared_ptr<Clock> clock;
  asio::any_io_executor executor;
  TaskFactory tasks;
  // The server's workers for the AI service; its conversations block.
  std::shared_ptr<provider::AskPool> asking;
  // The steward's own work, which never waits behind an answer however long
  // the service takes: the tick on a worker of its own, escalations and
  // confirmations on a few more. Made on first use.
  std::shared_ptr<provider::AskPool> ticking = std::make_shared<provider::AskPool>(1);
  std::shared_ptr<provider::AskPool> duties = std::make_shared<provider::AskPool>(kDutyWorkers);
  provider::Seams service_seams;
  // Questions counted today, for every AI connection together.
  Quotas quotas;
  // Pictures decoded for the AI at once, on the asking workers.
  vision::DecodeGate decodes;

  // Key map first when both are taken.
  mutable std::mutex key_lock;
  std::map<std::string, Bytes> keys;
  mutable std::mutex channel_lock;
  std::vector<std::string> channels;

  // Heavy tool calls waiting for their asker's yes, and how often each
  // person may report; shared by every channel of this start.
  std::shared_ptr<act::PendingActions> pending = std::make_shared<act::PendingActions>();
  std::shared_ptr<report::ReporterLimits> reporters = std::make_shared<report::ReporterLimits>();
};

// The running AI. Dropping it aborts every task at once.
struct AiRunning {
  std::shared_ptr<AiContext> context;
  std::vector<std::shared_ptr<AiTask>> background;
  std::map<std::string, std::shared_ptr<AiTask>> connections;
  // Removed paths still running out their grace time, each with its timer.
  struct Leaving {
    std::shared_ptr<AiTask> task;
    std::shared_ptr<Timer> timer;
  };
  std::vector<Leaving> leaving;

  AiRunning() = default;
  AiRunning(const AiRunning&) = delete;
  AiRunning& operator=(const AiRunning&) = delete;
  ~AiRunning();
};

// Runs with the AI key set once the key map is complete and before any new
// connection task starts, so each login is known for the AI's.
using PublishKeys = std::function<void(const KeySet&)>;

struct Started {
  KeySet keys;
  std::unique_ptr<AiRunning> run;  // none: the AI is not to run
};

// A whole new start: nothing runs when the AI is off or lists no channel.
expected<Started, server::Error> restart(std::shared_ptr<AiContext> context, const PublishKeys& publish);
// Brings the connections in line with `paths` (sorted, unique): new paths
// get connections, gone ones end 3 s later, the others are left alone. On a
// failure nothing has changed.
expected<KeySet, server::Error> start_channels(AiRunning& run, const std::vector<std::string>& paths,
                                               const PublishKeys& publish);
KeySet identity_keys(const AiContext& context);
// Aborts `task` 3 s from now on the context's clock; the run keeps the
// timer, so dropping the run ends the wait too.
void stop_later(AiRunning& run, std::shared_ptr<AiTask> task);

// What the server keeps of its AI.
class AiSlot {
 public:
  // Where the AI's tasks run and which address they dial.
  struct Runtime {
    asio::any_io_executor executor;
    asio::ip::udp::endpoint address;
    TaskFactory tasks = participant_tasks();
    // The server itself, for the AI's host; held weakly.
    std::weak_ptr<server::Server> server;
  };
  server::Locked<std::unique_ptr<AiRunning>> run{server::rank::ai_run};
  // The paths with an AI connection.
  server::Locked<std::vector<std::string>> connected{server::rank::ai_connected};
  server::Locked<std::optional<Runtime>> runtime{server::rank::ai_runtime};
  // Every conversation with the AI service runs here, a few at a time.
  std::shared_ptr<provider::AskPool> asking = std::make_shared<provider::AskPool>();
  // The administration's tests of the service, beside the questions.
  std::shared_ptr<provider::AskPool> testing = std::make_shared<provider::AskPool>(kTestWorkers);
  // The way to the AI service; tests set it before the server serves.
  provider::Seams service_seams;
  // Questions counted today, for every AI connection together.
  Quotas quotas;
  // Pictures decoded for the AI at once, on the asking workers.
  vision::DecodeGate decodes;
};

}  // namespace korvan::ai
