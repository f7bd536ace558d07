/*
 * Gives each call of the page its own plain struct and joins them in one variant, so that code
 * handling a call works with typed fields and not with JSON. A page message is first parsed by
 * bridge::parse_page, then read_request turns the value into a Request or a json::Error. Adding a
 * call means extending the structs, the variant and the tag table together.
 */
#pragma once
// The main window's calls: one alternative per "cmd", its other keys the
// fields, every default filled in when read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/bridge/names.hpp"
#include "korvan/client/commands.hpp"
#include "korvan/client/settings.hpp"

namespace korvan::backend {

namespace req {
// Calls without arguments still get a type of their own, since the variant tells calls apart by
// their alternative.
struct Init {};
struct Attention {};
struct Devices {};
struct Connect {
  std::string address, name, password;
  bool remember = false, use_saved = false;
};
// An absent peer stays distinct from peer 0.
struct PasteImage { std::optional<std::uint32_t> peer; };
struct Client { client::Command command; };
struct SaveAudio { client::Audio audio; };
struct SetVolume { std::string fingerprint; float volume = 0; };
struct SetLanguage { std::string language; };
struct Test { bool on = false, echo = false; };
struct Forget { std::string address; };
struct SetPassword { std::string address, password; };
// The password travels beside the host settings because bridge::kHostSettingsKeys has no key for
// it.
struct HostStart {
  client::HostSettings host;
  std::string password;  // empty: none
  bool remember = false;
};
struct HostStop {};
struct HostPort { std::uint16_t port = 0; };
struct ServiceServer {};
struct OpenBossRoom {};
struct HostPassword { std::string password; bool remember = false; };
struct CheckUpdate {};
struct LanScan {};
struct ServerList {};
struct HostReach {};
struct PartyCount {};
struct IdentityExport { std::string password; };
struct IdentityImport { std::string data, password; };  // data: Base64 of the file
struct ShowExport {};
struct OpenSite { SitePage page = SitePage::tool; };
struct OpenUrl { std::string url; };
struct HistoryLoad { std::string server; };
struct HistorySave { std::string server, data; };
struct HistoryClear {};
struct UpdateStatus {};
struct UpdateNow {};
// Both switches are plain booleans, so a call cannot express that one of them should stay as it
// was.
struct UpdateSettings { bool auto_app = false, auto_server = false; };
struct InCall { bool on = false; };
struct Qr { std::string text; };
struct SetHideChat { bool hide = false; };
struct SetChatHistory { bool keep = false; };
struct ProblemPreview { std::string note; bool feedback = false; };
struct ProblemSend { std::string note, code; bool feedback = false; };
}  // namespace req

// In the order of the tags, "init" to "problem_send".
using Request = std::variant<req::Init, req::Attention, req::Devices, req::Connect, req::PasteImage, req::Client,
                             req::SaveAudio, req::SetVolume, req::SetLanguage, req::Test, req::Forget,
                             req::SetPassword, req::HostStart, req::HostStop, req::HostPort, req::ServiceServer,
                             req::OpenBossRoom, req::HostPassword, req::CheckUpdate, req::LanScan, req::ServerList,
                             req::HostReach, req::PartyCount, req::IdentityExport, req::IdentityImport,
                             req::ShowExport, req::OpenSite, req::OpenUrl, req::HistoryLoad, req::HistorySave,
                             req::HistoryClear, req::UpdateStatus, req::UpdateNow, req::UpdateSettings, req::InCall,
                             req::Qr, req::SetHideChat, req::SetChatHistory, req::ProblemPreview, req::ProblemSend>;

// The 40 tags pair with the 40 alternatives by position: "init" is index 0 and "problem_send"
// index 39. A tag inserted at a different place than its struct would shift every pair between the
// two.
extern const std::array<std::string_view, 40> kRequestTags;

// Reads one call from the parsed page message (see bridge::parse_page).
expected<Request, json::Error> read_request(const json::Value& v);

}  // namespace korvan::backend
