// The page records, built as values with sorted keys.
#include "korvan/bridge/records.hpp"

#include <cmath>

#include "korvan/bridge/names.hpp"

namespace korvan::bridge {

using json::Value;

Value f32_value(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(); }

void json_field_str(Value& obj, std::string_view key, std::string_view text) { obj.set(std::string(key), Value(text)); }
void json_field_opt_str(Value& obj, std::string_view key, const std::optional<std::string>& text) {
  obj.set(std::string(key), text ? Value(*text) : Value());
}
void json_field_bool(Value& obj, std::string_view key, bool b) { obj.set(std::string(key), Value(b)); }
void json_field_u16(Value& obj, std::string_view key, std::uint16_t n) { obj.set(std::string(key), Value(unsigned{n})); }
void json_field_opt_u16(Value& obj, std::string_view key, std::optional<std::uint16_t> n) {
  obj.set(std::string(key), n ? Value(unsigned{*n}) : Value());
}
void json_field_u32(Value& obj, std::string_view key, std::uint32_t n) { obj.set(std::string(key), Value(unsigned{n})); }
void json_field_f32(Value& obj, std::string_view key, float f) { obj.set(std::string(key), f32_value(f)); }
void json_field_list(Value& obj, std::string_view key, std::span<const std::string> items) {
  obj.set(std::string(key), string_list_json(items));
}
void json_field_key_list(Value& obj, std::string_view key, std::span<const std::uint32_t> keys) {
  Value arr = Value::array();
  for (auto k : keys) arr.push(Value(unsigned{k}));
  obj.set(std::string(key), std::move(arr));
}
void json_field_value(Value& obj, std::string_view key, Value v) { obj.set(std::string(key), std::move(v)); }
void json_field_error(Value& obj, const std::optional<std::string>& error) { json_field_opt_str(obj, "error", error); }
void json_field_id(Value& obj, std::uint32_t id) { json_field_u32(obj, "id", id); }
void json_field_port(Value& obj, std::uint16_t port) { json_field_u16(obj, "port", port); }
void json_field_row(Value& obj, std::uint64_t row) { obj.set("row", Value(static_cast<unsigned long long>(row))); }
void json_field_saver(Value& obj, client::Saver saver) { json_field_str(obj, "saver", name_of(saver)); }
void json_field_router_status(Value& obj, nat::MapStatus status) { json_field_str(obj, "status", nat::to_string(status)); }

void json_field_host(Value& obj, const client::HostSettings& host) {
  Value h = Value::object();
  json_field_str(h, "name", host.name);
  json_field_list(h, "channels", host.channels);
  json_field_port(h, host.port);
  json_field_bool(h, "open_router", host.open_router);
  json_field_str(h, "hostname", host.hostname);
  obj.set("host", std::move(h));
}

Value qr_json(const std::optional<QrCode>& qr) {
  if (!qr) return Value();
  Value o = Value::object();
  json_field_u32(o, "size", qr->size);
  json_field_list(o, "rows", qr->rows);
  return o;
}

Value string_list_json(std::span<const std::string> items) {
  Value arr = Value::array();
  for (const auto& s : items) arr.push(Value(s));
  return arr;
}

Value recent_json(std::span<const client::Recent> recent) {
  Value arr = Value::array();
  for (const auto& r : recent) {
    Value o = Value::object();
    json_field_str(o, "address", r.address);
    json_field_str(o, "server_name", r.server_name);
    json_field_bool(o, "has_password", r.has_password);
    arr.push(std::move(o));
  }
  return arr;
}

Value bossroom_servers_json(std::span<const bossroom::BossRoomServer> servers) {
  Value arr = Value::array();
  for (const auto& s : servers) {
    Value o = Value::object();
    json_field_str(o, "address", s.address);
    json_field_str(o, "fingerprint", s.fingerprint);
    json_field_str(o, "name", s.name);
    arr.push(std::move(o));
  }
  return arr;
}

namespace {

Value audio_json(const client::Audio& a) {
  Value o = Value::object();
  json_field_opt_str(o, "input", a.input);
  json_field_opt_str(o, "output", a.output);
  json_field_str(o, "mode", name_of(a.mode));
  json_field_f32(o, "threshold_db", a.threshold_db);
  json_field_u32(o, "ptt_key", a.ptt_key);
  json_field_str(o, "ptt_label", a.ptt_label);
  json_field_u32(o, "whisper_key", a.whisper_key);
  json_field_str(o, "whisper_label", a.whisper_label);
  json_field_key_list(o, "mute_keys", a.mute_keys);
  json_field_str(o, "mute_label", a.mute_label);
  json_field_key_list(o, "deaf_keys", a.deaf_keys);
  json_field_str(o, "deaf_label", a.deaf_label);
  json_field_bool(o, "noise_suppression", a.noise_suppression);
  json_field_f32(o, "input_gain", a.input_gain);
  json_field_f32(o, "output_volume", a.output_volume);
  json_field_bool(o, "effect_sounds", a.effect_sounds);
  json_field_saver(o, a.saver);
  return o;
}

Value report_json(const nat::MapReport& r) {
  Value o = Value::object();
  json_field_router_status(o, r.status);
  o.set("method", r.method ? Value(nat::to_string(*r.method)) : Value());
  o.set("external", r.external ? Value(r.external->to_string()) : Value());
  json_field_bool(o, "not_public", r.not_public);
  Value ports = Value::array();
  for (const auto& p : r.ports) {
    Value e = Value::object();
    json_field_port(e, p.port);
    json_field_router_status(e, p.status);
    json_field_opt_u16(e, "external_port", p.external_port);
    json_field_opt_u16(e, "router_code", p.router_code);
    ports.push(std::move(e));
  }
  o.set("ports", std::move(ports));
  return o;
}

Value router_json(const host::RouterStatus& r) {
  Value o = Value::object();
  json_field_bool(o, "busy", r.busy);
  o.set("report", r.report ? report_json(*r.report) : Value());
  return o;
}

Value internet_json(const host::InternetStatus& i) {
  Value o = Value::object();
  json_field_str(o, "address", i.address);
  json_field_str(o, "web_link", i.web_link);
  o.set("router", i.router ? router_json(*i.router) : Value());
  json_field_opt_u16(o, "suggested_port", i.suggested_port);
  json_field_bool(o, "checking", i.checking);
  o.set("reach", i.reach ? reach_result_json(*i.reach) : Value());
  return o;
}

}  // namespace

Value settings_json(const client::Settings& s) {
  Value o = Value::object();
  json_field_str(o, "name", s.name);
  o.set("audio", audio_json(s.audio));
  Value volumes = Value::object();
  for (const auto& [fingerprint, volume] : s.volumes) json_field_f32(volumes, fingerprint, volume);
  o.set("volumes", std::move(volumes));
  o.set("recent", recent_json(s.recent));
  json_field_host(o, s.host);
  json_field_str(o, "language", s.language);
  json_field_bool(o, "forget_chat", s.forget_chat);
  json_field_bool(o, "hide_chat", s.hide_chat);
  return o;
}

Value host_status_json(const host::HostStatus& h) {
  Value o = Value::object();
  json_field_bool(o, "running", h.running);
  json_field_str(o, "name", h.name);
  json_field_port(o, h.port);
  json_field_str(o, "lan_address", h.lan_address);
  json_field_str(o, "local_address", h.local_address);
  json_field_str(o, "fingerprint", h.fingerprint);
  json_field_str(o, "web_link", h.web_link);
  json_field_bool(o, "password", h.password);
  json_field_error(o, h.error);
  o.set("internet", internet_json(h.internet));
  return o;
}

Value reach_result_json(const host::ReachResult& r) {
  Value o = Value::object();
  json_field_opt_str(o, "ip", r.ip);
  Value ports = Value::array();
  for (const auto& [port, answer] : r.ports) {
    Value pair = Value::array();
    pair.push(Value(unsigned{port}));
    pair.push(Value(answer));
    ports.push(std::move(pair));
  }
  o.set("ports", std::move(ports));
  json_field_error(o, r.error);
  return o;
}

Value update_settings_reply(bool auto_app, bool auto_server) {
  Value o = Value::object();
  json_field_bool(o, "auto_app", auto_app);
  json_field_bool(o, "auto_server", auto_server);
  return o;
}

}  // namespace korvan::bridge
