#pragma once
// The settings that change together, as one value that is never changed in
// place: a new one replaces it whole, so a reader sees either the old or the
// new settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/options.hpp"
#include "korvan/server/core/settings.hpp"

namespace korvan::server {

// What the standalone server's command line made of this run beside
// server.json, as a problem report shows it.
struct RunSettings {
  std::string name;
  std::vector<std::string> channels;
  std::string bind;  // the QUIC address as bound
  std::uint16_t port = 0;
  std::optional<std::string> web;  // the browser address as bound; none with --no-web
  std::uint16_t web_port = 0;
  bool lan = true;
  bool admin = true;
  bool password_given = false;
};

struct Config {
  std::uint32_t max_users = 0;  // 0: no limit
  bool admit_required = false;
  std::string public_host;
  std::optional<std::uint32_t> newcomer_role;
  records::RelayLimits relay_limits;  // each value within 1 to 1000 once settings are applied
  std::optional<std::string> password_hash;
  // A password given at start stays for the run; the settings' one is not used then.
  bool password_given_at_start = false;
  // The settings as loaded, with the data folder they are saved to; none for
  // a server without a data folder.
  std::optional<std::pair<std::filesystem::path, Settings>> settings;
  // Counts the changes of `settings`, so that writes keep their order.
  std::uint64_t settings_version = 0;
  // The AI role's look: the colour the role table shows and the rights its
  // sessions get besides the fixed ones (never administer).
  std::string ai_role_color;  // empty while no AI is set up
  std::uint64_t ai_role_rights = 0;
};

}  // namespace korvan::server
