/*
 * Carries events from other threads to the window's loop and turns them into JSON messages for the
 * page. A producer posts through LoopProxy, and the loop pops each event and gives it to
 * EventLoopHandler, which answers page calls itself and passes backend events to event_to_page.
 * Backend holds the state both paths read and change; it has no lock of its own, so this handling
 * belongs on one thread. Once the handler has ended, by a window close or an update, it ignores
 * further events.
 */
#include "korvan/app/backend.hpp"

#include <system_error>

#include "korvan/bridge/events.hpp"
#include "korvan/bridge/read.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/desktop/log.hpp"
#include "korvan/desktop/status.hpp"

namespace korvan::app {

using json::Value;

// The wake comes only when the queue goes from empty to filled: three posts in a row wake the loop
// once. The loop therefore has to pop until it gets nothing, or the remaining events wait without
// another wake. wake_ runs with the lock held, so it must not call back into this proxy.
bool LoopProxy::post(UserEvent e) {
  std::lock_guard lock(m_);
  if (closed_) return false;
  const bool was_empty = queue_.empty();
  queue_.push_back(std::move(e));
  if (was_empty && wake_) wake_();
  return true;
}

std::optional<UserEvent> LoopProxy::pop() {
  std::lock_guard lock(m_);
  if (queue_.empty()) return std::nullopt;
  UserEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void LoopProxy::close() {
  // Declared before the lock so that it is destroyed after it: the destructors of the dropped
  // events then run with the mutex already released.
  std::deque<UserEvent> dropped;
  std::lock_guard lock(m_);
  closed_ = true;
  dropped.swap(queue_);
}

// The sink shares ownership of the proxy, so it can still be called after the loop has ended. The
// event is then dropped, and the caller is not told, because the result of post is ignored.
EventSink event_sink_of(std::shared_ptr<LoopProxy> proxy) {
  return [proxy = std::move(proxy)](BackendEvent ev) {
    proxy->post(ue::Backend{std::make_unique<BackendEvent>(std::move(ev))});
  };
}

// Settings are loaded from the member data_dir, as the parameter has been moved from by then. This
// relies on data_dir being declared before settings in the struct.
Backend::Backend(std::filesystem::path data, std::filesystem::path server, Deliver deliver, EventSink event_sink)
    : data_dir(std::move(data)),
      server_dir(std::move(server)),
      settings(client::Settings::load(data_dir)),
      documents(desktop::documents_dir()),
      page(std::move(deliver)),
      sink(std::move(event_sink)) {}

void Backend::shutdown() {
  // The test is waited for; the session is told "disconnect" and not waited
  // for; the hosted server is stopped and waited for.
  audio_test.reset();
  connection.reset();
  if (host) {
    host->stop();
    host.reset();
  }
}

// Captures a copy of the sink and not the Backend, so a session that outlives the Backend can
// still report through it.
client::EventSink Backend::session_sink(std::uint64_t serial) const {
  return [sink = sink, serial](client::UiEvent e) { sink(be::Session{serial, std::move(e)}); };
}

expected<json::Value, desktop::Error> execute_unavailable(Backend&, const backend::Request& r) {
  if (std::holds_alternative<backend::req::Attention>(r)) return Value(nullptr);
  return unexpected(desktop::Error::refused("not available in this build"));
}

std::string_view route_name(std::string_view address, bool own_server) {
  if (own_server) return "own server";
  if (address.starts_with("relay:")) return "relay";
  if (address.starts_with("127.") || address.starts_with("localhost")) return "this pc";
  return "direct address";
}

namespace {

// Indexed by the numeric value of client::EndReason with no range check. The order has to follow
// that enum, and a reason added there needs a name here.
constexpr std::string_view kReasonNames[] = {"Disconnected", "Cancelled", "Untrusted",     "Timeout",
                                             "KeyChanged",   "PasswordWrong", "Rejected", "Kicked",
                                             "Replaced",     "Lost",      "Failed"};

// Builds a line such as "connect: ended Timeout (detail)". The detail is added for three reasons
// only and goes through redact_text before it reaches the log.
std::string ended_line(const client::ev::Ended& e) {
  std::string line = "connect: ended ";
  line += kReasonNames[static_cast<std::size_t>(e.reason)];
  const bool with_detail = e.reason == client::EndReason::timeout || e.reason == client::EndReason::lost ||
                           e.reason == client::EndReason::failed;
  if (with_detail && !e.detail.empty()) {
    line += " (";
    line += desktop::redact_text(e.detail);
    line += ')';
  }
  return line;
}

void send(Backend& b, const Value& v) {
  if (b.page) b.page(json::compact(v));
}

void send_event(Backend& b, const client::UiEvent& e) {
  if (b.page) b.page(bridge::event_json(e));
}

// A login whose serial is not that of the current connection is logged and changes no settings.
// Otherwise the address joins the recent list, and the password is handed on only if the user
// chose to remember it and it is not empty; in the other cases an empty optional is passed. The
// page gets the new list even if saving failed.
void on_logged_in(Backend& b, std::uint64_t serial, const client::ev::LoggedIn& e) {
  desktop::app_log("connect: logged in");
  if (!b.connection || b.connection->serial != serial) return;
  const Connection& c = *b.connection;
  b.settings.name = c.name;
  b.settings.remember_recent(c.address, e.server_name);
  const bool keep = c.remember && c.password && !c.password->empty();
  // Failures of the key store and of the save are not the page's concern.
  (void)client::saved_password_set(b.settings, b.data_dir, c.address,
                                   keep ? c.password : std::optional<std::string>());
  (void)b.settings.save(b.data_dir);
  Value v = Value::object();
  v.set("recent", bridge::recent_json(b.settings.recent));
  v.set("type", "recent");
  send(b, v);
}

void send_host_status(Backend& b) {
  Value v = bridge::host_status_json(desktop::current_host_status(b.host.get(), b.last_host_error));
  v.set("type", "host");
  send(b, v);
}

}  // namespace

// The variant is visited by non-const reference. State is changed before the page is told, so a
// page call made in answer to the message already finds the new state.
void event_to_page(Backend& b, BackendEvent ev) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, be::Session>) {
          if (const auto* in = std::get_if<client::ev::LoggedIn>(&e.event)) {
            on_logged_in(b, e.serial, *in);
          } else if (const auto* end = std::get_if<client::ev::Ended>(&e.event)) {
            desktop::app_log(ended_line(*end));
            // A replaced session's late end releases nothing of its successor.
            if (b.connection && b.connection->serial == e.serial) b.connection.reset();
          }
          send_event(b, e.event);
        } else if constexpr (std::is_same_v<T, be::Test>) {
          // A test whose device failed is over: the next "test" starts anew.
          if (std::holds_alternative<client::ev::AudioError>(e.event)) b.audio_test.reset();
          send_event(b, e.event);
        } else if constexpr (std::is_same_v<T, be::Update>) {
          // An answer that is not an object becomes an empty one, so the page still gets an
          // "update" event. The keys are sorted before "type" is added.
          Value v = e.info.is_object() ? e.info : Value::object();
          v.sort_keys();
          v.set("type", "update");
          send(b, v);
        } else if constexpr (std::is_same_v<T, be::Lan>) {
          Value v = Value::object();
          v.set("servers", bridge::lan_servers_json(e.servers));
          v.set("type", "lan");
          send(b, v);
        } else if constexpr (std::is_same_v<T, be::ServerList>) {
          // A failed fetch lists nothing, whatever came with it.
          Value v = Value::object();
          v.set("error", e.error ? Value(*e.error) : Value(nullptr));
          v.set("servers", e.error ? Value::array() : bridge::listed_servers_json(e.servers));
          v.set("type", "server_list");
          send(b, v);
        } else if constexpr (std::is_same_v<T, be::Reach>) {
          // Without a hosted server the result has nowhere to go.
          if (b.host) {
            b.host->stored().internet.checking = false;
            b.host->stored().internet.reach = e.result;
          }
          send_host_status(b);
        } else if constexpr (std::is_same_v<T, be::HostChanged>) {
          send_host_status(b);
        } else if constexpr (std::is_same_v<T, be::Json>) {
          send(b, e.event);
        }
      },
      ev);
}

EventLoopHandler::EventLoopHandler(Backend& backend, Executor execute, std::filesystem::path marker,
                                   WindowHooks window)
    : b_(backend), execute_(std::move(execute)), marker_(std::move(marker)), window_(std::move(window)) {}

// ended_ is set before anything else, so a second close request, or one raised while shutting
// down, returns at once. The marker goes only after the shutdown, and the error_code overload
// keeps a failed removal from throwing and skipping quit.
void EventLoopHandler::on_close_request() {
  if (ended_) return;
  ended_ = true;
  desktop::app_log("exit: window closed");
  b_.shutdown();
  std::error_code ec;
  std::filesystem::remove(marker_, ec);
  if (window_.quit) window_.quit();
}

void EventLoopHandler::on_event(UserEvent ev) {
  if (ended_) return;
  if (auto* page = std::get_if<ue::Page>(&ev)) {
    on_page(page->text);
  } else if (auto* backend = std::get_if<ue::Backend>(&ev)) {
    if (backend->event) event_to_page(b_, std::move(*backend->event));
  } else {
    ended_ = true;
    desktop::app_log("exit: closed for an update");
    b_.shutdown();  // the marker stays: the start after the update reopens the window
    if (window_.quit) window_.quit();
  }
}

// Each call gets one reply carrying the call's own "id", or null if it had none, so that the page
// can match the two. The executor runs to its end before the reply is sent, so a slow call holds
// up the loop. For "attention" with id 7 and no executor, the reply has id 7, ok true and data
// null.
void EventLoopHandler::on_page(const std::string& text) {
  const Value call = bridge::parse_page(text);
  const Value* cmd = call.is_object() ? call.find("cmd") : nullptr;
  // Checked on the raw call, ahead of read_request, since the window hooks are known here and not
  // to the executor. Both hooks may be empty; the window is then left alone.
  if (cmd && cmd->is_string() && cmd->as_string() == "attention" && window_.focused && !window_.focused() &&
      window_.request_attention)
    window_.request_attention();
  Value id(nullptr);
  if (call.is_object())
    if (const Value* found = call.find("id")) id = *found;
  Value reply = Value::object();
  reply.set("id", std::move(id));
  reply.set("type", "reply");
  auto request = backend::read_request(call);
  if (!request) {
    reply.set("ok", false);
    reply.set("error", "unknown request: " + request.error().text());
  } else {
    auto answer = execute_ ? execute_(b_, *request) : execute_unavailable(b_, *request);
    if (answer) {
      reply.set("ok", true);
      reply.set("data", std::move(*answer));
    } else {
      reply.set("ok", false);
      reply.set("error", answer.error().text());
    }
  }
  send(b_, reply);
}

}  // namespace korvan::app
