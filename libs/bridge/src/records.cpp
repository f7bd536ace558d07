// The page records, built as values with sorted keys, each written from its
// table of fields.
#include "korvan/bridge/records.hpp"

#include <cmath>

#include "korvan/bridge/names.hpp"
#include "tagged.hpp"

namespace korvan::bridge {

using json::Value;

// JSON has no number for NaN or the infinities, so those become Value(). Widening to double is
// exact, which means that 0.1f goes out as the double nearest to nothing rounder than
// 0.10000000149.
Value f32_value(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(); }

void json_field_str(Value& obj, std::string_view key, std::string_view text) { obj.set(std::string(key), Value(text)); }
// The key is set even without a text, then with Value(). An optional that holds "" is still
// written as a string, so the two cases stay distinct.
void json_field_opt_str(Value& obj, std::string_view key, const std::optional<std::string>& text) {
  obj.set(std::string(key), text ? Value(*text) : Value());
}
void json_field_bool(Value& obj, std::string_view key, bool b) { obj.set(std::string(key), Value(b)); }
// The braces let only a widening conversion compile, so a wider parameter type could not be cut
// short here unnoticed.
void json_field_u16(Value& obj, std::string_view key, std::uint16_t n) { obj.set(std::string(key), Value(unsigned{n})); }
void json_field_opt_u16(Value& obj, std::string_view key, std::optional<std::uint16_t> n) {
  obj.set(std::string(key), n ? Value(unsigned{*n}) : Value());
}
void json_field_u32(Value& obj, std::string_view key, std::uint32_t n) { obj.set(std::string(key), Value(unsigned{n})); }
void json_field_f32(Value& obj, std::string_view key, float f) { obj.set(std::string(key), f32_value(f)); }
void json_field_list(Value& obj, std::string_view key, std::span<const std::string> items) {
  obj.set(std::string(key), string_list_json(items));
}
// Builds the whole array before it is set, and an empty span gives an empty array under the key.
// The form `keys` below builds the same array for the tables.
void json_field_key_list(Value& obj, std::string_view key, std::span<const std::uint32_t> keys) {
  Value arr = Value::array();
  for (auto k : keys) arr.push(Value(unsigned{k}));
  obj.set(std::string(key), std::move(arr));
}
// Takes the value by value and moves it on, so a caller that passes a temporary or uses std::move
// pays for no deep copy.
void json_field_value(Value& obj, std::string_view key, Value v) { obj.set(std::string(key), std::move(v)); }
void json_field_error(Value& obj, const std::optional<std::string>& error) { json_field_opt_str(obj, "error", error); }
void json_field_id(Value& obj, std::uint32_t id) { json_field_u32(obj, "id", id); }
void json_field_port(Value& obj, std::uint16_t port) { json_field_u16(obj, "port", port); }
// std::uint64_t is unsigned long on some platforms and unsigned long long on others; the cast
// settles on one type for both.
void json_field_row(Value& obj, std::uint64_t row) { obj.set("row", Value(static_cast<unsigned long long>(row))); }
// Goes through name_of, so the text comes from the same kSaverNames table that read_saver looks
// names up in.
void json_field_saver(Value& obj, client::Saver saver) { json_field_str(obj, "saver", name_of(saver)); }
void json_field_router_status(Value& obj, nat::MapStatus status) { json_field_str(obj, "status", nat::to_string(status)); }

// Apart from the reading tables of the same records.
namespace record_tables {
namespace {

using json::Layout;

// The page's forms of the members' values.
Value str(const std::string& s) { return Value(s); }
// An absent member becomes Value() and not a missing field, as in json_field_opt_str.
Value opt_str(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }
Value boolean(const bool& b) { return Value(b); }
Value u16(const std::uint16_t& n) { return Value(unsigned{n}); }
Value opt_u16(const std::optional<std::uint16_t>& n) { return n ? Value(unsigned{*n}) : Value(); }
Value u32(const std::uint32_t& n) { return Value(unsigned{n}); }
Value u64(const std::uint64_t& n) { return Value(static_cast<unsigned long long>(n)); }
// Shares f32_value with json_field_f32, so a float that is not finite gives Value() in the tables
// as well.
Value f32(const float& f) { return f32_value(f); }
Value strings(const std::vector<std::string>& items) { return string_list_json(items); }
Value keys(const std::vector<std::uint32_t>& ks) {
  Value arr = Value::array();
  for (auto k : ks) arr.push(Value(unsigned{k}));
  return arr;
}
// name_of reads kAudioModeNames, the table read_mode searches, so a mode written here is accepted
// when it is read back.
Value talk_mode(const client::TalkMode& m) { return Value(name_of(m)); }
Value saver(const client::Saver& s) { return Value(name_of(s)); }
Value map_status(const nat::MapStatus& s) { return Value(nat::to_string(s)); }
// Only a method that is present is dereferenced; without one the field holds Value().
Value map_method(const std::optional<nat::MapMethod>& m) { return m ? Value(nat::to_string(*m)) : Value(); }
Value address(const std::optional<nat::Ipv4>& a) { return a ? Value(a->to_string()) : Value(); }
// The fingerprints become the object's keys, and std::map hands them over already in ascending
// order. An empty map gives an empty object, and a volume that is not finite keeps its key with
// Value().
Value volumes(const std::map<std::string, float>& by_fingerprint) {
  Value o = Value::object();
  for (const auto& [fingerprint, volume] : by_fingerprint) json_field_f32(o, fingerprint, volume);
  return o;
}
// Each pair becomes an array of two, number first: {7000, "yes"} and {7001, "no"} give
// [[7000,"yes"],[7001,"no"]]. The order of the vector is kept, and a port that occurs twice is
// listed twice.
Value port_answers(const std::vector<std::pair<std::uint16_t, std::string>>& ports) {
  Value arr = Value::array();
  for (const auto& [port, answer] : ports) {
    Value pair = Value::array();
    pair.push(Value(unsigned{port}));
    pair.push(Value(answer));
    arr.push(std::move(pair));
  }
  return arr;
}

// A record written through its table, answers' layout (keys sorted).
template <const auto& Rec, class T = decltype(record_type(Rec))>
Value rec(const T& x) {
  // T comes from the table by default, so a caller names only the table, as in rec<kQr>. That also
  // makes rec<kAudio> a single function, which is what lets it serve as the form of a member in
  // another table.
  return json::write_record(x, Rec, Layout::answer);
}
template <const auto& Rec, class T = decltype(record_type(Rec))>
Value opt_rec(const std::optional<T>& x) {
  // The optional is tested before the dereference; an empty one gives Value() in place of an
  // object.
  return x ? rec<Rec>(*x) : Value();
}
template <const auto& Rec, class T = decltype(record_type(Rec))>
Value list_rec(std::span<const T> items) {
  // Keeps the order of the items; an empty span gives an empty array, not Value().
  Value arr = Value::array();
  for (const auto& x : items) arr.push(rec<Rec>(x));
  return arr;
}
template <const auto& Rec, class T = decltype(record_type(Rec))>
Value vector_rec(const std::vector<T>& items) {
  // The span only views the vector, so no records are copied on the way to list_rec.
  return list_rec<Rec>(std::span<const T>(items));
}

// Finds the record type from the member pointer, so a row of a table need not name it a second
// time.
template <auto Ptr>
using owner_of = typename json::detail::member_traits<decltype(Ptr)>::owner;

// Member and form are template arguments, so each pair makes a plain function whose address fits
// in a constexpr table. The returned optional is always filled: an absent member shows up as
// Value() inside it. The layout is ignored, since a nested record gets Layout::answer from rec in
// any case.
template <auto Ptr, auto Form>
std::optional<Value> write_member(const owner_of<Ptr>& r, Layout) {
  return Form(r.*Ptr);
}

// A field of a writing table; these tables never read.
template <auto Ptr, auto Form>
constexpr json::Field<owner_of<Ptr>> wr(std::string_view key) {
  // The null pointer stands in the reader's place, so a table made with wr must not be given to
  // json::read_record. Reading Audio and HostSettings goes through the tables behind audio_record
  // and host_settings_record.
  return {key, json::Need::optional, nullptr, &write_member<Ptr, Form>};
}

constexpr json::Field<QrCode> kQrFields[] = {
    wr<&QrCode::size, u32>("size"),
    wr<&QrCode::rows, strings>("rows"),
};
constexpr json::Record<QrCode> kQr{"QrCode", kQrFields};

// Says only whether a password exists, as a boolean; this table has no row for the password
// itself.
constexpr json::Field<client::Recent> kRecentFields[] = {
    wr<&client::Recent::address, str>("address"),
    wr<&client::Recent::server_name, str>("server_name"),
    wr<&client::Recent::has_password, boolean>("has_password"),
};
constexpr json::Record<client::Recent> kRecent{"Recent", kRecentFields};

using bossroom::BossRoomServer;
constexpr json::Field<BossRoomServer> kBossRoomServerFields[] = {
    wr<&BossRoomServer::address, str>("address"),
    wr<&BossRoomServer::fingerprint, str>("fingerprint"),
    wr<&BossRoomServer::name, str>("name"),
};
constexpr json::Record<BossRoomServer> kBossRoomServer{"BossRoomServer", kBossRoomServerFields};

using client::Audio;
// The second template argument is the form, not the member: in the last row `saver` is the
// function above. The keys are spelled out here, apart from the kAudioKeys used for reading, so
// renaming one means changing both places.
constexpr json::Field<Audio> kAudioFields[] = {
    wr<&Audio::input, opt_str>("input"),
    wr<&Audio::output, opt_str>("output"),
    wr<&Audio::mode, talk_mode>("mode"),
    wr<&Audio::threshold_db, f32>("threshold_db"),
    wr<&Audio::ptt_key, u32>("ptt_key"),
    wr<&Audio::ptt_label, str>("ptt_label"),
    wr<&Audio::whisper_key, u32>("whisper_key"),
    wr<&Audio::whisper_label, str>("whisper_label"),
    wr<&Audio::mute_keys, keys>("mute_keys"),
    wr<&Audio::mute_label, str>("mute_label"),
    wr<&Audio::deaf_keys, keys>("deaf_keys"),
    wr<&Audio::deaf_label, str>("deaf_label"),
    wr<&Audio::noise_suppression, boolean>("noise_suppression"),
    wr<&Audio::input_gain, f32>("input_gain"),
    wr<&Audio::output_volume, f32>("output_volume"),
    wr<&Audio::effect_sounds, boolean>("effect_sounds"),
    wr<&Audio::saver, saver>("saver"),
};
constexpr json::Record<Audio> kAudio{"Audio", kAudioFields};

using client::HostSettings;
// Read back through kHostSettingsKeys, so a changed key has to change there too. This one table
// serves both the "host" member of the settings and json_field_host.
constexpr json::Field<HostSettings> kHostSettingsFields[] = {
    wr<&HostSettings::name, str>("name"),
    wr<&HostSettings::channels, strings>("channels"),
    wr<&HostSettings::port, u16>("port"),
    wr<&HostSettings::open_router, boolean>("open_router"),
    wr<&HostSettings::hostname, str>("hostname"),
};
constexpr json::Record<HostSettings> kHostSettings{"HostSettings", kHostSettingsFields};

using client::Settings;
// Nests other tables: `audio` and `host` become objects, `recent` an array of objects. kAudio,
// kRecent and kHostSettings have to be defined above this point, because they are used as template
// arguments here.
constexpr json::Field<Settings> kSettingsFields[] = {
    wr<&Settings::name, str>("name"),
    wr<&Settings::audio, rec<kAudio>>("audio"),
    wr<&Settings::volumes, volumes>("volumes"),
    wr<&Settings::recent, vector_rec<kRecent>>("recent"),
    wr<&Settings::host, rec<kHostSettings>>("host"),
    wr<&Settings::language, str>("language"),
    wr<&Settings::forget_chat, boolean>("forget_chat"),
    wr<&Settings::hide_chat, boolean>("hide_chat"),
};
constexpr json::Record<Settings> kSettings{"Settings", kSettingsFields};

using nat::PortReport;
// The external port and the router's code are optional and give Value() when absent, so a code of
// 0 stays distinct from no code at all.
constexpr json::Field<PortReport> kPortReportFields[] = {
    wr<&PortReport::port, u16>("port"),
    wr<&PortReport::status, map_status>("status"),
    wr<&PortReport::external_port, opt_u16>("external_port"),
    wr<&PortReport::router_code, opt_u16>("router_code"),
};
constexpr json::Record<PortReport> kPortReport{"PortReport", kPortReportFields};

using nat::MapReport;
// `ports` repeats kPortReport for each entry, so every port carries its own status beside the
// overall one. `method` and `external` are Value() when they hold nothing.
constexpr json::Field<MapReport> kMapReportFields[] = {
    wr<&MapReport::status, map_status>("status"),
    wr<&MapReport::method, map_method>("method"),
    wr<&MapReport::external, address>("external"),
    wr<&MapReport::not_public, boolean>("not_public"),
    wr<&MapReport::ports, vector_rec<kPortReport>>("ports"),
};
constexpr json::Record<MapReport> kMapReport{"MapReport", kMapReportFields};

using host::RouterStatus;
// `busy` is written whether or not there is a report, so a first run still under way can be shown
// as busy with an empty `report`.
constexpr json::Field<RouterStatus> kRouterStatusFields[] = {
    wr<&RouterStatus::busy, boolean>("busy"),
    wr<&RouterStatus::report, opt_rec<kMapReport>>("report"),
};
constexpr json::Record<RouterStatus> kRouterStatus{"RouterStatus", kRouterStatusFields};

using host::ReachResult;
// Both `ports` and `error` are always written: a result with an error can still carry answers, and
// no error gives Value().
constexpr json::Field<ReachResult> kReachResultFields[] = {
    wr<&ReachResult::ip, opt_str>("ip"),
    wr<&ReachResult::ports, port_answers>("ports"),
    wr<&ReachResult::error, opt_str>("error"),
};
constexpr json::Record<ReachResult> kReachResult{"ReachResult", kReachResultFields};

using host::InternetStatus;
// `router` and `reach` are whole records that may be absent. With no router status the field is
// Value(), while a status without a report is an object whose own `report` is Value().
constexpr json::Field<InternetStatus> kInternetStatusFields[] = {
    wr<&InternetStatus::address, str>("address"),
    wr<&InternetStatus::web_link, str>("web_link"),
    wr<&InternetStatus::router, opt_rec<kRouterStatus>>("router"),
    wr<&InternetStatus::suggested_port, opt_u16>("suggested_port"),
    wr<&InternetStatus::checking, boolean>("checking"),
    wr<&InternetStatus::reach, opt_rec<kReachResult>>("reach"),
};
constexpr json::Record<InternetStatus> kInternetStatus{"InternetStatus", kInternetStatusFields};

using host::HostStatus;
// The top of the deepest nesting: internet, then router, then report, then ports, each level with
// its own table. `internet` is a plain member and so always an object, even when its optional
// parts are empty. `password` goes out as a boolean.
constexpr json::Field<HostStatus> kHostStatusFields[] = {
    wr<&HostStatus::running, boolean>("running"),
    wr<&HostStatus::name, str>("name"),
    wr<&HostStatus::port, u16>("port"),
    wr<&HostStatus::lan_address, str>("lan_address"),
    wr<&HostStatus::local_address, str>("local_address"),
    wr<&HostStatus::fingerprint, str>("fingerprint"),
    wr<&HostStatus::web_link, str>("web_link"),
    wr<&HostStatus::password, boolean>("password"),
    wr<&HostStatus::error, opt_str>("error"),
    wr<&HostStatus::internet, rec<kInternetStatus>>("internet"),
};
constexpr json::Record<HostStatus> kHostStatus{"HostStatus", kHostStatusFields};

// `short` is a reserved word in C++, so the member has a trailing underscore while the key does
// not.
constexpr json::Field<LanServer> kLanServerFields[] = {
    wr<&LanServer::address, str>("address"),
    wr<&LanServer::name, str>("name"),
    wr<&LanServer::version, str>("version"),
    wr<&LanServer::password, boolean>("password"),
    wr<&LanServer::short_, str>("short"),
    wr<&LanServer::this_pc, boolean>("this_pc"),
};
constexpr json::Record<LanServer> kLanServer{"LanServer", kLanServerFields};

// The two counts are 64 bits wide and use u64; the u32 form would not compile into a faithful copy
// of larger values.
constexpr json::Field<ListedServer> kListedServerFields[] = {
    wr<&ListedServer::id, str>("id"),
    wr<&ListedServer::name, str>("name"),
    wr<&ListedServer::description, str>("description"),
    wr<&ListedServer::mode, str>("mode"),
    wr<&ListedServer::users, u64>("users"),
    wr<&ListedServer::version, str>("version"),
    wr<&ListedServer::lang, str>("lang"),
    wr<&ListedServer::max, u64>("max"),
};
constexpr json::Record<ListedServer> kListedServer{"ListedServer", kListedServerFields};

// The Boss Room's answer to a change of the update settings.
struct UpdateSettings {
  bool auto_app = false, auto_server = false;
};
constexpr json::Field<UpdateSettings> kUpdateSettingsFields[] = {
    wr<&UpdateSettings::auto_app, boolean>("auto_app"),
    wr<&UpdateSettings::auto_server, boolean>("auto_server"),
};
constexpr json::Record<UpdateSettings> kUpdateSettings{"UpdateSettings", kUpdateSettingsFields};

}  // namespace
}  // namespace record_tables

// Sets the key "host" on an object the caller is building, with the same form that settings_json
// nests. The using directive stays inside the function, so short names such as `str` and `keys`
// don't spread into korvan::bridge.
void json_field_host(Value& obj, const client::HostSettings& host) {
  using namespace record_tables;
  obj.set("host", rec<kHostSettings>(host));
}

// Takes the optional that qr_code returns as it is: a text that could not be encoded gives
// Value(), and otherwise the page gets the size and the rows.
Value qr_json(const std::optional<QrCode>& qr) {
  using namespace record_tables;
  return opt_rec<kQr>(qr);
}

// Shared by json_field_list and the `strings` form, so a list of strings looks the same in both.
// An empty list gives an empty array.
Value string_list_json(std::span<const std::string> items) {
  Value arr = Value::array();
  for (const auto& s : items) arr.push(Value(s));
  return arr;
}

// The entries go out in the order they are given; nothing is sorted or dropped here.
Value recent_json(std::span<const client::Recent> recent) {
  using namespace record_tables;
  return list_rec<kRecent>(recent);
}

Value bossroom_servers_json(std::span<const bossroom::BossRoomServer> servers) {
  using namespace record_tables;
  return list_rec<kBossRoomServer>(servers);
}

Value settings_json(const client::Settings& s) {
  using namespace record_tables;
  return rec<kSettings>(s);
}

// One call writes the whole tree, since the rows of kHostStatus pull in the nested tables.
Value host_status_json(const host::HostStatus& h) {
  using namespace record_tables;
  return rec<kHostStatus>(h);
}

// Writes the same form that the `reach` member has inside the host status, so one reader on the
// page can handle both.
Value reach_result_json(const host::ReachResult& r) {
  using namespace record_tables;
  return rec<kReachResult>(r);
}

Value lan_servers_json(std::span<const LanServer> servers) {
  using namespace record_tables;
  return list_rec<kLanServer>(servers);
}

// No servers gives an empty array, so the result is an array in every case.
Value listed_servers_json(std::span<const ListedServer> servers) {
  using namespace record_tables;
  return list_rec<kListedServer>(servers);
}

Value update_settings_reply(bool auto_app, bool auto_server) {
  using namespace record_tables;
  // The braces fill the struct in the order of its members. Both are bool, so swapping the members
  // or the arguments would still compile and exchange the two settings.
  return rec<kUpdateSettings>(UpdateSettings{auto_app, auto_server});
}

}  // namespace korvan::bridge
