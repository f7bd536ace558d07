#pragma once
// server.json: the settings of a standalone server that survive a restart.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/records/options.hpp"

namespace korvan::server {

struct Settings {
  std::string name = "Korvan";
  std::uint16_t port = 33700;
  std::uint16_t web_port = 33701;
  bool lan = true;
  std::vector<std::string> channels{"General"};
  std::optional<std::string> password_hash;
  std::string public_host;
  std::optional<std::uint32_t> newcomer_role;
  bool admit_required = false;
  std::uint32_t max_users = 0;
  records::ChannelOptionsMap channel_options;
  records::Listing listing;
  records::RelayLimits relay;
  bool direct_known = true;
  // Written only once channels were saved; a file without it gives the ids
  // in the order of `channels`.
  records::ChannelIdMap channel_ids;

  bool operator==(const Settings&) const = default;

  static Settings defaults() { return {}; }
  // A missing file is created with the defaults; a damaged one is left alone.
  static expected<Settings, server::Error> load(const std::filesystem::path& folder);
  static expected<void, server::Error> save(const Settings& s, const std::filesystem::path& folder);
  // The file text: indented by two spaces, no line end at the end.
  std::string to_file_text() const;
  static expected<Settings, json::Error> from_json_str(std::string_view text);
};

}  // namespace korvan::server

KORVAN_RECORD(korvan::server::Settings)
