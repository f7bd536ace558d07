#pragma once
// The option records inside server.json: per-channel options, the public
// listing and the relay limits.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

struct ChannelOptions {
  std::optional<std::string> password_hash;  // PHC text; none: no password
  std::uint32_t min_role = 0;
  std::vector<std::uint32_t> roles;
  bool chat_off = false;

  bool operator==(const ChannelOptions&) const = default;
  // Differs from the defaults in at least one way (worth keeping in server.json).
  bool differs_from_default() const { return password_hash || min_role != 0 || !roles.empty() || chat_off; }
  // The indented file form: password_hash and min_role always, roles and chat_off only when set.
  Value to_file_value() const;
};

// Channel path to options, ordered by the bytes of the path.
using ChannelOptionsMap = std::map<std::string, ChannelOptions>;
// Channel path to the id the channel keeps from one run to the next.
using ChannelIdMap = std::map<std::string, std::uint32_t>;

struct Listing {
  std::string mode;
  std::string description;
  std::string contact;
  std::string lang;
  bool terms = false;
  std::string terms_version;
  std::string server_lang;

  bool operator==(const Listing&) const = default;
  Value to_file_value() const;
  // The answer form, members sorted by name.
  Value to_json() const;
  static expected<Listing, json::Error> from_json_str(std::string_view text);
};

struct RelayLimits {
  std::uint32_t connections_per_minute = 20;
  std::uint32_t entree_guests = 50;

  bool operator==(const RelayLimits&) const = default;
  Value to_file_value() const;
  static expected<RelayLimits, json::Error> from_json_str(std::string_view text);
};

namespace channel_options {
// The value of `channel_options`: an object of path to options; a path given
// twice keeps the later entry.
Status read(Ctx& c, const Value& v, ChannelOptionsMap& out);
expected<ChannelOptionsMap, json::Error> from_json_str(std::string_view text);
Value to_file_value(const ChannelOptionsMap& map);
}  // namespace channel_options

namespace json_pretty {
// Adds "password_hash" to an indented document being built: null or the text.
void field_password_hash(Value& object, const std::optional<std::string>& hash);
}  // namespace json_pretty

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::ChannelOptions)
KORVAN_RECORD(korvan::server::records::Listing)
KORVAN_RECORD(korvan::server::records::RelayLimits)

namespace korvan::json {
inline Status read_into(Ctx& c, const Value& v, server::records::ChannelOptionsMap& out) {
  return server::records::channel_options::read(c, v, out);
}
// An object of path to options, in the order of the paths' bytes.
Value to_value(const server::records::ChannelOptionsMap& map, Layout layout);
// An object of path to id; a path given twice keeps the later id.
Status read_into(Ctx& c, const Value& v, server::records::ChannelIdMap& out);
Value to_value(const server::records::ChannelIdMap& map, Layout layout);
}  // namespace korvan::json
