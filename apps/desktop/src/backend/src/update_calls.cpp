// The main window's update calls: the feed check on a worker, everything
// else straight on the update folder.
#include "calls.hpp"
#include "korvan/backend/outside.hpp"
#include "korvan/desktop/update_check.hpp"
#include "korvan/update/programs.hpp"

namespace korvan::backend {

namespace {

update::Choice choice(bool on) { return on ? update::Choice::on : update::Choice::off; }

}  // namespace

// The reply only says that the check has started; its findings come as an Update event. If no
// thread can be started, the call itself fails and no event follows.
Answer check_update(app::Backend& b, const req::CheckUpdate&) {
  app::EventSink sink = b.sink;
  auto body = [sink] {
    desktop::update_check_worker([&sink](json::Value info) { sink(app::be::Update{std::move(info)}); });
  };
  if (!start_worker(std::move(body))) return unexpected(desktop::Error::failed("no thread for the update check"));
  return json::Value(nullptr);
}

Answer update_status(app::Backend& b, const req::UpdateStatus&) {
  return update::read_update_state(update::kRunningVersion, *b.clock);
}

// Success does not mean that an update is running: "started" carries the answer to that, and only
// a failed request becomes an error.
Answer update_now(app::Backend& b, const req::UpdateNow&) {
  auto started = update::request_update(true, *b.clock);
  if (!started) return unexpected(desktop::Error::failed(started.error().text()));
  json::Value v = json::Value::object();
  v.set("started", *started);
  return v;
}

// Stores both choices together as an explicit on or off, so the page must send the current value
// of the one it did not change.
Answer update_settings(app::Backend&, const req::UpdateSettings& r) {
  auto stored = update::set_update_settings(choice(r.auto_app), choice(r.auto_server));
  if (!stored) return unexpected(desktop::Error::failed(stored.error().text()));
  return json::Value(nullptr);
}

Answer in_call(app::Backend& b, const req::InCall& r) {
  const auto folder = update::update_dir();
  // Without an installed updater nobody reads the mark, so none is written and the call still
  // succeeds.
  if (!update::updater_installed(folder)) return json::Value(nullptr);
  if (!r.on) {
    update::in_call_clear(folder);
    return json::Value(nullptr);
  }
  // Marked with the clock's time, whereas clearing needs none and reports no failure.
  auto marked = update::in_call_mark(folder, *b.clock);
  if (!marked) return unexpected(desktop::Error::failed(marked.error().text()));
  return json::Value(nullptr);
}

}  // namespace korvan::backend
