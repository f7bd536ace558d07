#pragma once
// The Boss Room page's calls, tagged by "cmd" like the main window's.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/bridge/names.hpp"

namespace korvan::bossroom {

namespace req {
struct BossInit {};
struct Admin {
  json::Value command;  // an admin command, handed on as it came
  std::optional<std::string> server;  // none: the server on this PC
};
struct Servers {};
struct ServerProbe { std::string address; };
struct ServerAdd { std::string address, fingerprint, name; };
struct ServerRemove { std::string address; };
struct ServerRetry { std::string address; };
struct Service { ServiceAction action = ServiceAction::status; };
struct UsePort { std::uint16_t port = 0; };
struct OpenUrl { std::string url; };
struct PartyOpen { std::optional<std::string> server; };
struct PartyClose {};
struct PartyFullscreen {};
struct Qr { std::string text; };
struct Reach { std::vector<std::uint16_t> ports; };
struct RepairAccess {};
struct UpdateStatus {};
struct UpdateNow {};
struct UpdateSettings { bool auto_app = false, auto_server = false; };
struct CheckUpdate {};
struct SetupExport { std::string format; std::optional<std::string> server; };
struct SetupImport {
  std::string data;  // Base64 of the file
  std::string name;  // the file's name, whose extension tells its format
  bool dry_run = false;
  std::optional<std::string> server;
};
}  // namespace req

using Request = std::variant<req::BossInit, req::Admin, req::Servers, req::ServerProbe, req::ServerAdd,
                             req::ServerRemove, req::ServerRetry, req::Service, req::UsePort, req::OpenUrl,
                             req::PartyOpen, req::PartyClose, req::PartyFullscreen, req::Qr, req::Reach,
                             req::RepairAccess, req::UpdateStatus, req::UpdateNow, req::UpdateSettings,
                             req::CheckUpdate, req::SetupExport, req::SetupImport>;

extern const std::array<std::string_view, 22> kRequestTags;

// Reads one call from the parsed page message (see bridge::parse_page).
expected<Request, json::Error> bossroom_request_from_json(const json::Value& v);

}  // namespace korvan::bossroom
