// The desktop program on the fixture page, with a scripted executor and the
// entry's test hooks. Environment:
//   KORVAN_TEST_FAULT  "terminate:<step>", "segv:<step>" or "overflow:<step>"
//                      (of the stack) raises that fault right after start-up
//                      step <step>.
// The executor: "devices" posts an event from another thread before it
// answers; "history_load" reads <data>/test-<server>, "history_save" writes
// <data>/test-<server>.out; "open_url" opens; "update_now" closes the window
// as for an update; "attention" answers null; everything else is refused.
// In the Boss Room the same "history_load" and "history_save" answer both
// windows, "party_open" (with "server" when given), "party_close",
// "party_fullscreen" and "tray" post their events, and "deliver" posts its
// "json" to the window named by "window".
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "korvan/app/run_app.hpp"
#include "korvan/app/system.hpp"
#include "korvan/bossroom/run.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/desktop/fault.hpp"

namespace {

using namespace korvan;
using json::Value;

std::shared_ptr<app::LoopProxy> g_proxy;

expected<Value, desktop::Error> fake_execute(app::Backend& b, const backend::Request& r) {
  if (std::holds_alternative<backend::req::Devices>(r)) {
    // Posted while the call runs: the page must see it after the reply.
    std::thread([&b] {
      Value ev = Value::object();
      ev.set("type", "during");
      b.sink(app::be::Json{std::move(ev)});
    }).join();
    Value v = Value::object();
    v.set("answer", "devices");
    return v;
  }
  if (const auto* load = std::get_if<backend::req::HistoryLoad>(&r)) {
    std::ifstream f(b.data_dir / ("test-" + load->server), std::ios::binary);
    if (!f) return Value(nullptr);
    std::stringstream s;
    s << f.rdbuf();
    return Value(s.str());
  }
  if (const auto* save = std::get_if<backend::req::HistorySave>(&r)) {
    const auto path = b.data_dir / ("test-" + save->server + ".out");
    {
      std::ofstream f(path.string() + ".tmp", std::ios::binary | std::ios::trunc);
      f << save->data;
    }
    std::filesystem::rename(path.string() + ".tmp", path);
    return Value(nullptr);
  }
  if (const auto* open = std::get_if<backend::req::OpenUrl>(&r)) return Value(app::open_url(open->url).has_value());
  if (std::holds_alternative<backend::req::OpenBossRoom>(r)) return Value(app::start_boss_room().has_value());
  if (std::holds_alternative<backend::req::UpdateNow>(r)) {
    std::thread([] { g_proxy->post(app::ue::ClosedForUpdate{}); }).join();
    return Value(nullptr);
  }
  return app::execute_unavailable(b, r);
}

Value read_test_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Value(nullptr);
  std::stringstream s;
  s << f.rdbuf();
  return Value(s.str());
}

void write_test_file(const std::filesystem::path& path, const std::string& data) {
  {
    std::ofstream f(path.string() + ".tmp", std::ios::binary | std::ios::trunc);
    f << data;
  }
  std::filesystem::rename(path.string() + ".tmp", path);
}

void fake_room_request(const bossroom::Room& room, int window, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const Value& m = *parsed;
  const auto text_of = [&](std::string_view key) {
    const Value* v = m.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  const std::string cmd = text_of("cmd");
  Value data(nullptr);
  if (cmd == "history_load") {
    data = read_test_file(room.data_dir / ("test-" + text_of("server")));
  } else if (cmd == "history_save") {
    write_test_file(room.data_dir / ("test-" + text_of("server") + ".out"), text_of("data"));
  } else if (cmd == "party_open") {
    std::optional<std::string> server;
    if (m.find("server")) server = text_of("server");
    (void)room.sender(bossroom::ev::PartyOpen{server});
  } else if (cmd == "party_close") {
    (void)room.sender(bossroom::ev::PartyClose{});
  } else if (cmd == "party_fullscreen") {
    (void)room.sender(bossroom::ev::PartyFullscreen{});
  } else if (cmd == "tray") {
    (void)room.sender(bossroom::ev::Tray{text_of("action") == "exit"});
  } else if (cmd == "deliver") {
    const Value* w = m.find("window");
    (void)room.sender(bossroom::ev::Deliver{w && w->is_number() ? static_cast<int>(w->number()) : 0, text_of("json")});
  }
  Value reply = Value::object();
  reply.set("type", "reply");
  reply.set("id", m.find("id") ? *m.find("id") : Value(nullptr));
  reply.set("ok", true);
  reply.set("data", std::move(data));
  (void)room.sender(bossroom::ev::Deliver{window, json::compact(reply)});
}

// Deeper until the stack runs out; the volatile frame keeps it a real recursion.
int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack ends first
  return overflow(depth + 1) + frame[0];
}

void maybe_fault(int step) {
  const char* wanted = std::getenv("KORVAN_TEST_FAULT");
  if (!wanted) return;
  const std::string s(wanted);
  const auto colon = s.find(':');
  if (colon == std::string::npos || std::to_string(step) != s.substr(colon + 1)) return;
  if (s.starts_with("segv:")) std::raise(SIGSEGV);
  if (s.starts_with("overflow:")) std::exit(overflow(0));
  desktop::fatal("test fault");
}

}  // namespace

int main(int argc, char** argv) {
  return desktop::desktop_main(
      argc, argv,
      {
          .run_app =
              [] {
                return app::run_app({
                    .assets = app::page_assets(),
                    .execute = fake_execute,
                    .on_proxy = [](std::shared_ptr<app::LoopProxy> p) { g_proxy = std::move(p); },
                });
              },
          .run_boss_room =
              [](bool tray) {
                return bossroom::run_boss_room({.assets = app::page_assets(), .tray = tray, .handle = fake_room_request});
              },
          .show_start_error = app::show_start_error,
          .after_step = maybe_fault,
      });
}
