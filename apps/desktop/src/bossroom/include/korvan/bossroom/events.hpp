#pragma once
// What the Boss Room's event loop receives from other threads and from its
// pages, and what its request handlers get of the running Boss Room.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvan/base/expected.hpp"
#include "korvan/desktop/error.hpp"

namespace korvan::bossroom {

// Window numbers: the pages' messages and replies name their window.
inline constexpr int kBossRoomWindow = 0;
inline constexpr int kPartyWindow = 1;

namespace ev {
struct Ipc { int window = kBossRoomWindow; std::string text; };
struct Deliver { int window = kBossRoomWindow; std::string json; };
struct PartyOpen { std::optional<std::string> server; };
struct PartyClose {};
struct PartyFullscreen {};
struct Tray { bool exit = false; };
struct ClosedForUpdate {};
}  // namespace ev

using BossRoomEvent =
    std::variant<ev::Ipc, ev::Deliver, ev::PartyOpen, ev::PartyClose, ev::PartyFullscreen, ev::Tray, ev::ClosedForUpdate>;

// Posts to the loop from any thread; fails once the loop ended.
using Sender = std::function<expected<void, desktop::Error>(BossRoomEvent)>;

class Servers;

// What a request needs of the running Boss Room.
struct Room {
  Sender sender;
  std::filesystem::path data_dir;  // the desktop data folder
  std::string language;            // of the client settings
  // The remembered servers' connections; null: the process's own for data_dir.
  std::shared_ptr<Servers> servers = nullptr;
  std::optional<std::string> tray_problem = std::nullopt;  // why there is no tray icon
};

// Carries out one message of a page; called on the loop thread for every Ipc.
void handle_page_message(const Room& room, int window, std::string_view text);

}  // namespace korvan::bossroom
