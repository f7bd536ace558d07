#pragma once
// The records the desktop sends inside replies and events, built as JSON
// values whose objects keep their keys sorted, and the field builders that
// every such value is made of.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/bridge/qr.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/nat/map.hpp"

namespace korvan::bossroom {

// A server the Boss Room remembers, with the fingerprint pinned when it was added.
struct BossRoomServer {
  std::string address, fingerprint, name;
  bool operator==(const BossRoomServer&) const = default;
};

}  // namespace korvan::bossroom

namespace korvan::host {

// The answer of a reachability test: per port the test's word for it.
struct ReachResult {
  std::optional<std::string> ip;
  std::vector<std::pair<std::uint16_t, std::string>> ports;
  std::optional<std::string> error;
  bool operator==(const ReachResult&) const = default;
};

struct RouterStatus {
  bool busy = false;                       // a mapping attempt runs
  std::optional<nat::MapReport> report;    // the outcome of the last one
  bool operator==(const RouterStatus&) const = default;
};

struct InternetStatus {
  std::string address, web_link;
  std::optional<RouterStatus> router;
  std::optional<std::uint16_t> suggested_port;
  bool checking = false;
  std::optional<ReachResult> reach;
  bool operator==(const InternetStatus&) const = default;
};

// The server hosted on this PC as the page sees it.
struct HostStatus {
  bool running = false;
  std::string name;
  std::uint16_t port = 0;
  std::string lan_address, local_address, fingerprint, web_link;
  bool password = false;  // whether it has one; the text never travels
  std::optional<std::string> error;
  InternetStatus internet;
  bool operator==(const HostStatus&) const = default;
};

}  // namespace korvan::host

namespace korvan::bridge {

// A server found on the LAN, as the page lists it.
struct LanServer {
  std::string address, name, version;
  bool password = false;
  std::string short_;  // "short" on the page
  bool this_pc = false;
  bool operator==(const LanServer&) const = default;
};

// A server of the public server list.
struct ListedServer {
  std::string id, name, description, mode;
  std::uint64_t users = 0;
  std::string version, lang;
  std::uint64_t max = 0;
  bool operator==(const ListedServer&) const = default;
};

// Field builders: each sets one key of the object being built.
void json_field_str(json::Value& obj, std::string_view key, std::string_view text);
void json_field_opt_str(json::Value& obj, std::string_view key, const std::optional<std::string>& text);
void json_field_bool(json::Value& obj, std::string_view key, bool b);
void json_field_u16(json::Value& obj, std::string_view key, std::uint16_t n);
void json_field_opt_u16(json::Value& obj, std::string_view key, std::optional<std::uint16_t> n);
void json_field_u32(json::Value& obj, std::string_view key, std::uint32_t n);
// Widened to double; null when not finite.
void json_field_f32(json::Value& obj, std::string_view key, float f);
void json_field_list(json::Value& obj, std::string_view key, std::span<const std::string> items);
void json_field_key_list(json::Value& obj, std::string_view key, std::span<const std::uint32_t> keys);
void json_field_value(json::Value& obj, std::string_view key, json::Value v);
void json_field_error(json::Value& obj, const std::optional<std::string>& error);
void json_field_id(json::Value& obj, std::uint32_t id);
void json_field_port(json::Value& obj, std::uint16_t port);
void json_field_row(json::Value& obj, std::uint64_t row);
void json_field_saver(json::Value& obj, client::Saver saver);
void json_field_router_status(json::Value& obj, nat::MapStatus status);
void json_field_host(json::Value& obj, const client::HostSettings& host);

// A 32-bit float in a built value: widened, null when not finite.
json::Value f32_value(float f);

// The records.
json::Value qr_json(const std::optional<QrCode>& qr);
json::Value string_list_json(std::span<const std::string> items);
json::Value recent_json(std::span<const client::Recent> recent);
json::Value bossroom_servers_json(std::span<const bossroom::BossRoomServer> servers);
json::Value settings_json(const client::Settings& s);
json::Value host_status_json(const host::HostStatus& h);
json::Value reach_result_json(const host::ReachResult& r);
json::Value lan_servers_json(std::span<const LanServer> servers);
json::Value listed_servers_json(std::span<const ListedServer> servers);
// The Boss Room's answer to a change of the update settings.
json::Value update_settings_reply(bool auto_app, bool auto_server);

}  // namespace korvan::bridge
