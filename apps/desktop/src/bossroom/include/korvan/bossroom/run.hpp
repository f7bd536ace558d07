#pragma once
// The Boss Room process: its windows, its tray icon and its event loop.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvan/app/assets.hpp"
#include "korvan/bossroom/events.hpp"

namespace korvan::bossroom {

// "?view=party", or with a server "?view=party&server=" and the server with
// every byte but letters, digits and "-._~:" as %XX.
std::string party_query(const std::optional<std::string>& server);

struct BossRoomConfig {
  std::span<const app::Asset> assets;
  bool tray = false;  // start hidden in the tray
  // handle_page_message when empty.
  std::function<void(const Room&, int window, std::string_view text)> handle;
};

// Returns when the process ends before or after its loop; a failure text
// when its window could not be made.
std::optional<std::string> run_boss_room(const BossRoomConfig& config);

}  // namespace korvan::bossroom
