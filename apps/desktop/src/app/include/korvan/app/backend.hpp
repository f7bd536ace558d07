#pragma once
// The client window's backend: its state, the events other threads post to
// the window's loop, and the handler that turns page calls into replies and
// backend events into page events. No window code here: the page is reached
// through one deliver function.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/bridge/backend_request.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/client/audio_test.hpp"
#include "korvan/client/events.hpp"
#include "korvan/client/lan_scan.hpp"
#include "korvan/client/session.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/desktop/error.hpp"
#include "korvan/desktop/host.hpp"
#include "korvan/net/problem.hpp"

namespace korvan::app {

using LanEntry = bridge::LanServer;
using ListEntry = bridge::ListedServer;

namespace be {
// `serial` names the session that reported it, so that a late event of a
// replaced session cannot touch its successor.
struct Session {
  std::uint64_t serial = 0;
  client::UiEvent event;
};
struct Test { client::UiEvent event; };
struct Update { json::Value info; };  // the update answer's object
struct Lan { std::vector<LanEntry> servers; };
struct ServerList {
  std::vector<ListEntry> servers;
  std::optional<std::string> error;
};
struct Reach { std::optional<host::ReachResult> result; };
struct HostChanged {};
struct Json { json::Value event; };  // a ready page event
}  // namespace be

using BackendEvent =
    std::variant<be::Session, be::Test, be::Update, be::Lan, be::ServerList, be::Reach, be::HostChanged, be::Json>;

namespace ue {
struct Page { std::string text; };
struct Backend { std::unique_ptr<BackendEvent> event; };
struct ClosedForUpdate {};
}  // namespace ue
using UserEvent = std::variant<ue::Page, ue::Backend, ue::ClosedForUpdate>;

// The one way in from other threads: a queue under a lock that wakes the
// window's loop when it stops being empty. Posts after close() are dropped.
class LoopProxy {
 public:
  explicit LoopProxy(std::function<void()> wake) : wake_(std::move(wake)) {}
  // False when the loop has ended; never waits for the event to be handled.
  bool post(UserEvent e);
  std::optional<UserEvent> pop();
  void close();

 private:
  std::mutex m_;
  std::deque<UserEvent> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// Safe to call from any thread: posts the event boxed as UserEvent::Backend.
using EventSink = std::function<void(BackendEvent)>;
EventSink event_sink_of(std::shared_ptr<LoopProxy> proxy);

// The running voice session.
struct Connection {
  std::string address, name;
  std::optional<std::string> password;
  bool remember = false;
  std::uint64_t serial = 0;
  client::SessionHandle handle;
};

// Hands one page message (compact JSON) to the page.
using Deliver = std::function<void(std::string_view)>;

struct Backend {
  Backend(std::filesystem::path data, std::filesystem::path server, Deliver page, EventSink sink);

  // Audio test, session and hosted server stop, in that order.
  void shutdown();
  // The sink to give the next session, with its serial.
  client::EventSink session_sink(std::uint64_t serial) const;

  std::filesystem::path data_dir, server_dir;
  client::Settings settings;
  std::filesystem::path documents;
  std::optional<Connection> connection;
  bool remember = false;
  std::optional<std::string> password_in_use, last_host_error;
  // The server hosted in this process, and where its router is asked.
  std::unique_ptr<desktop::Host> host;
  desktop::HostOptions host_options;
  std::uint64_t next_serial = 1;
  Deliver page;
  EventSink sink;

  // The running microphone test, the devices it was started with and the
  // echo choice of the last "test".
  std::optional<client::AudioTestHandle> audio_test;
  std::optional<std::string> test_input, test_output;
  bool echo = false;
  // The identity file written by the last export of this run.
  std::optional<std::filesystem::path> last_export;

  // How sessions start (the korvan-session thread when empty) and the sound
  // devices of sessions, the device list and the test (PulseAudio when none).
  using SessionStart =
      std::function<client::SessionHandle(client::SessionConfig, client::Settings, client::EventSink)>;
  SessionStart session_start;
  std::shared_ptr<platform::AudioBackend> audio;

  // The report of the last preview, which a send within 900 s reuses; its
  // age is read on `clock`.
  std::optional<problem::ProblemReport> previewed;
  std::shared_ptr<korvan::Clock> clock = korvan::system_clock();
  // Where the LAN scan asks (the local networks' broadcast addresses when
  // no targets are given).
  client::ScanOptions lan;
};

// Carries out one call: the reply's data, or an error text.
using Executor = std::function<expected<json::Value, desktop::Error>(Backend&, const backend::Request&)>;
// Until the calls are carried out here: null for "attention", else refused.
expected<json::Value, desktop::Error> execute_unavailable(Backend&, const backend::Request&);

// The route of a connection as the log names it.
std::string_view route_name(std::string_view address, bool own_server);

// One backend event to the page, with its side effects.
void event_to_page(Backend& b, BackendEvent ev);

// What the handler needs of the window.
struct WindowHooks {
  std::function<void()> request_attention;  // only called when not focused
  std::function<bool()> focused;
  std::function<void()> quit;
};

class EventLoopHandler {
 public:
  EventLoopHandler(Backend& backend, Executor execute, std::filesystem::path marker, WindowHooks window);
  void on_event(UserEvent ev);
  // The user closed the window.
  void on_close_request();

 private:
  void on_page(const std::string& text);
  Backend& b_;
  Executor execute_;
  std::filesystem::path marker_;
  WindowHooks window_;
  bool ended_ = false;
};

}  // namespace korvan::app
