// The pages' calls: each is read, carried out on the loop or on a thread of
// its own, and answered exactly once through the loop.
#include <array>
#include <thread>
#include <utility>
#include <variant>

#include "korvan/app/system.hpp"
#include "korvan/base/variant_index.hpp"
#include "korvan/bossroom/requests.hpp"
#include "korvan/bridge/qr.hpp"
#include "korvan/bridge/read.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/desktop/service.hpp"
#include "korvan/desktop/update_check.hpp"
#include "korvan/update/programs.hpp"
#include "korvan/update/release.hpp"

namespace korvan::bossroom {

expected<void, desktop::Error> LockedSender::post(BossRoomEvent e) {
  std::lock_guard lock(m_);
  if (!s_) return unexpected(desktop::Error::failed("the Boss Room has ended"));
  return s_(std::move(e));
}

std::string reply_text(const json::Value& id, const Result& result) {
  json::Value v = json::Value::object();
  v.set("type", "reply");
  v.set("id", id);
  v.set("ok", result.has_value());
  if (result)
    v.set("data", *result);
  else
    v.set("error", result.error().text());
  return json::sorted(v);
}

void send_reply(const Replier& replier, const Result& result) {
  if (!replier.sender) return;
  (void)replier.sender->post(ev::Deliver{replier.window, reply_text(replier.id, result)});
}

namespace {

// What a call's handler gets: the room, with its servers filled in.
struct Call {
  Room room;
  Servers& servers() const { return *room.servers; }
};

Result done(expected<void, desktop::Error> r) {
  if (!r) return unexpected(std::move(r.error()));
  return json::Value(nullptr);
}

Result post(const Call& c, BossRoomEvent e) {
  if (!c.room.sender) return unexpected(desktop::Error::failed("the Boss Room has ended"));
  return done(c.room.sender(std::move(e)));
}

Result server_list(const Call& c) {
  std::vector<BossRoomServer> out;
  for (auto& s : c.servers().load_server_list()) out.push_back({s.address, s.fingerprint, s.name});
  return bridge::bossroom_servers_json(out);
}

update::Choice choice(bool on) { return on ? update::Choice::on : update::Choice::off; }

Result boss_init(const Call& c, const req::BossInit&) {
  json::Value v = json::Value::object();
  v.set("language", c.room.language);
  auto id = client::identity_load(c.room.data_dir);
  v.set("me", id ? identity_json(*id, c.room.data_dir) : json::Value(nullptr));
  v.set("version", std::string(update::kRunningVersion));
  v.set("tray", c.room.tray_problem ? json::Value(*c.room.tray_problem) : json::Value(nullptr));
  return v;
}
Result admin(const Call& c, const req::Admin& r) { return c.servers().call_server(r.server, r.command); }
Result servers(const Call& c, const req::Servers&) { return server_list(c); }
Result server_probe(const Call& c, const req::ServerProbe& r) { return probe_server(c.room.data_dir, r.address); }
Result server_add(const Call& c, const req::ServerAdd& r) {
  if (auto w = c.servers().add_saved_server(r.address, r.fingerprint, r.name); !w) return unexpected(std::move(w.error()));
  return server_list(c);
}
Result server_remove(const Call& c, const req::ServerRemove& r) {
  if (auto w = c.servers().remove_saved_server(r.address); !w) return unexpected(std::move(w.error()));
  return server_list(c);
}
Result server_retry(const Call& c, const req::ServerRetry& r) {
  c.servers().forget_server_connection(r.address);
  return json::Value(nullptr);
}
Result service(const Call&, const req::Service& r) {
  return desktop::service_request(bridge::kServiceActionNames[static_cast<std::size_t>(r.action)]);
}
Result use_port(const Call&, const req::UsePort& r) { return desktop::use_port(r.port); }
Result open_url(const Call&, const req::OpenUrl& r) { return done(app::open_url(r.url)); }
Result party_open(const Call& c, const req::PartyOpen& r) { return post(c, ev::PartyOpen{r.server}); }
Result party_close(const Call& c, const req::PartyClose&) { return post(c, ev::PartyClose{}); }
Result party_fullscreen(const Call& c, const req::PartyFullscreen&) { return post(c, ev::PartyFullscreen{}); }
Result qr(const Call&, const req::Qr& r) { return bridge::qr_json(bridge::qr_code(r.text, bridge::QrLevel::m)); }
Result reach(const Call&, const req::Reach& r) { return bridge::reach_result_json(desktop::reach_test(r.ports)); }
Result repair_access(const Call&, const req::RepairAccess&) { return done(desktop::repair_access()); }
Result update_status(const Call&, const req::UpdateStatus&) {
  return update::read_update_state(update::kRunningVersion);
}
Result update_now(const Call&, const req::UpdateNow&) {
  auto started = update::request_update(true);
  if (!started) return unexpected(desktop::Error::failed(started.error().text()));
  json::Value v = json::Value::object();
  v.set("started", *started);
  return v;
}
Result update_settings(const Call&, const req::UpdateSettings& r) {
  auto stored = update::set_update_settings(choice(r.auto_app), choice(r.auto_server));
  if (!stored) return unexpected(desktop::Error::failed(stored.error().text()));
  return bridge::update_settings_reply(stored->auto_app, stored->auto_server);
}
Result check_update(const Call&, const req::CheckUpdate&) { return desktop::update_info_json(desktop::update_check()); }
Result setup_export(const Call& c, const req::SetupExport& r) {
  return export_setup(c.servers(), r, export_folder(),
                      [](const std::filesystem::path& p) { (void)app::show_in_file_manager(p); });
}
Result setup_import(const Call& c, const req::SetupImport& r) { return import_setup(c.servers(), r); }

enum class Where { loop, worker };
using Handler = Result (*)(const Call&, const Request&);

struct Row {
  std::size_t index;
  Where where;
  Handler run;
};

template <class T, Result (*F)(const Call&, const T&)>
constexpr Row row(Where where) {
  return Row{variant_index<T, Request>, where,
             [](const Call& c, const Request& r) { return F(c, *std::get_if<T>(&r)); }};
}

// One row per request, in the order of the request's alternatives; a worker
// gets a thread of its own for the call.
constexpr std::array kRequests = {
    row<req::BossInit, boss_init>(Where::loop),
    row<req::Admin, admin>(Where::worker),
    row<req::Servers, servers>(Where::loop),
    row<req::ServerProbe, server_probe>(Where::worker),
    row<req::ServerAdd, server_add>(Where::loop),
    row<req::ServerRemove, server_remove>(Where::loop),
    row<req::ServerRetry, server_retry>(Where::loop),
    row<req::Service, service>(Where::worker),
    row<req::UsePort, use_port>(Where::worker),
    row<req::OpenUrl, open_url>(Where::loop),
    row<req::PartyOpen, party_open>(Where::loop),
    row<req::PartyClose, party_close>(Where::loop),
    row<req::PartyFullscreen, party_fullscreen>(Where::loop),
    row<req::Qr, qr>(Where::loop),
    row<req::Reach, reach>(Where::worker),
    row<req::RepairAccess, repair_access>(Where::worker),
    row<req::UpdateStatus, update_status>(Where::loop),
    row<req::UpdateNow, update_now>(Where::worker),
    row<req::UpdateSettings, update_settings>(Where::loop),
    row<req::CheckUpdate, check_update>(Where::worker),
    row<req::SetupExport, setup_export>(Where::worker),
    row<req::SetupImport, setup_import>(Where::worker),
};

constexpr bool in_order() {
  for (std::size_t i = 0; i < kRequests.size(); ++i)
    if (kRequests[i].index != i) return false;
  return true;
}
static_assert(kRequests.size() == std::variant_size_v<Request>, "one row per request");
static_assert(in_order(), "rows in the order of the request's alternatives");

// The process's servers of a data folder, for a room that brings none. Kept
// to the process's end: detached workers may still use them while it exits.
std::shared_ptr<Servers> process_servers(const std::filesystem::path& data_dir) {
  static std::mutex m;
  static auto* by_folder = new std::map<std::filesystem::path, std::shared_ptr<Servers>>;
  std::lock_guard lock(m);
  auto& s = (*by_folder)[data_dir];
  if (!s) s = std::make_shared<Servers>(data_dir);
  return s;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// parse_page reads what is not JSON as null; only the text null itself is.
bool is_null_text(std::string_view text) {
  while (!text.empty() && json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && json_space(text.back())) text.remove_suffix(1);
  return text == "null";
}

}  // namespace

void handle_page_message(const Room& room, int window, std::string_view text) {
  json::Value v = bridge::parse_page(text);
  if (v.is_null() && !is_null_text(text)) return;
  Replier replier;
  replier.window = window;
  replier.sender = std::make_shared<LockedSender>(room.sender);
  if (const auto* id = v.is_object() ? v.find("id") : nullptr) replier.id = *id;

  auto request = bossroom_request_from_json(v);
  if (!request) {
    send_reply(replier, unexpected(desktop::Error::refused("unknown request: " + request.error().text())));
    return;
  }
  Call call{room};
  if (!call.room.servers) call.room.servers = process_servers(room.data_dir);
  const Row& r = kRequests[request->index()];
  if (r.where == Where::loop) {
    send_reply(replier, r.run(call, *request));
    return;
  }
  try {
    std::thread([call = std::move(call), request = std::move(*request), replier, run = r.run] {
      send_reply(replier, run(call, request));
    }).detach();
  } catch (const std::system_error&) {
    send_reply(replier, unexpected(desktop::Error::failed("no thread for the call")));
  }
}

}  // namespace korvan::bossroom
