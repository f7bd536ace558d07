// The main window's calls.
#include "korvan/bridge/backend_request.hpp"

#include "korvan/bridge/read.hpp"
#include "tagged.hpp"

namespace korvan::backend {

using json::Ctx;
using json::Status;
using namespace bridge::request_rows;

// Turns one JSON call into the matching alternative of Request, or into a json::Error. Three
// layers of constant tables describe the calls: field arrays say which key feeds which member,
// records give each array a name, and kRequests holds one entry per call. read_request hands
// kRequestTags and kRequests over together, and entry n of one belongs to entry n of the other:
// index 3 is "connect" here and alt<rConnect>() there. A new call goes in at the same position in
// both, and one without arguments needs just a unit entry.
const std::array<std::string_view, 40> kRequestTags = {
    "init",          "attention",     "devices",        "connect",          "paste_image",     "client",
    "save_audio",    "set_volume",    "set_language",   "test",             "forget",          "set_password",
    "host_start",    "host_stop",     "host_port",      "service_server",   "open_boss_room",  "host_password",
    "check_update",  "lan_scan",      "server_list",    "host_reach",       "party_count",     "identity_export",
    "identity_import", "show_export", "open_site",      "open_url",         "history_load",    "history_save",
    "history_clear", "update_status", "update_now",     "update_settings",  "in_call",         "qr",
    "set_hide_chat", "set_chat_history", "problem_preview", "problem_send",
};

namespace {

// Hands the nested value to command_from_json, which takes no Ctx, so the caller's context plays
// no part inside the command. An error is moved out as it came, and out.command is written only
// once the whole command has been read.
Status read_command(Ctx&, const Value& v, req::Client& out) {
  auto c = bridge::command_from_json(v);
  if (!c) return unexpected(std::move(c.error()));
  out.command = std::move(*c);
  return {};
}
// Fits read_audio, which fills the settings themselves, to the signature a field needs, which
// names the owning request.
Status read_save_audio(Ctx& c, const Value& v, req::SaveAudio& out) { return bridge::read_audio(c, v, out.audio); }
// Fills out.host and nothing else. The password and remember members are rows of kHostStart,
// because their keys sit beside "host" in the call and not inside it.
Status read_host(Ctx& c, const Value& v, req::HostStart& out) { return bridge::read_host_settings(c, v, out.host); }

using bridge::kConnectKeys;
// The keys are taken from kConnectKeys by position: 0 feeds address, 1 name, 2 password, 3
// remember and 4 use_saved. To the compiler they are all plain text, so a changed order in that
// array would attach them to the wrong members without an error.
constexpr json::Field<req::Connect> kConnect[] = {
    rd<&req::Connect::address>(kConnectKeys[0], req_), rd<&req::Connect::name>(kConnectKeys[1], req_),
    rd<&req::Connect::password>(kConnectKeys[2], opt), rd<&req::Connect::remember>(kConnectKeys[3], opt),
    rd<&req::Connect::use_saved>(kConnectKeys[4], opt)};
constexpr json::Field<req::PasteImage> kPasteImage[] = {rd<&req::PasteImage::peer>("peer", opt)};
// rd has two forms in these tables. With a member pointer, the pointer names the target. With a
// type and a function, as here, the function receives the whole request object and fills it
// itself.
constexpr json::Field<req::Client> kClient[] = {rd<req::Client>("command", req_, &read_command)};
constexpr json::Field<req::SaveAudio> kSaveAudio[] = {rd<req::SaveAudio>("audio", req_, &read_save_audio)};
// The volume belongs to a fingerprint, as in the client command of the same name, and not to a
// session as in kick or ban.
constexpr json::Field<req::SetVolume> kSetVolume[] = {rd<&req::SetVolume::fingerprint>("fingerprint", req_),
                                                      rd<&req::SetVolume::volume>("volume", req_)};
constexpr json::Field<req::SetLanguage> kSetLanguage[] = {rd<&req::SetLanguage::language>("language", req_)};
constexpr json::Field<req::Test> kTest[] = {rd<&req::Test::on>("on", req_), rd<&req::Test::echo>("echo", opt)};
constexpr json::Field<req::Forget> kForget[] = {rd<&req::Forget::address>("address", req_)};
// An address alone passes this table, so the code that handles the call has to cope with a
// password that was not sent.
constexpr json::Field<req::SetPassword> kSetPassword[] = {rd<&req::SetPassword::address>("address", req_),
                                                          rd<&req::SetPassword::password>("password", opt)};
constexpr json::Field<req::HostStart> kHostStart[] = {rd<req::HostStart>("host", req_, &read_host),
                                                      rd<&req::HostStart::password>("password", opt),
                                                      rd<&req::HostStart::remember>("remember", opt)};
constexpr json::Field<req::HostPort> kHostPort[] = {rd<&req::HostPort::port>("port", req_)};
constexpr json::Field<req::HostPassword> kHostPassword[] = {rd<&req::HostPassword::password>("password", opt),
                                                            rd<&req::HostPassword::remember>("remember", opt)};
constexpr json::Field<req::IdentityExport> kIdentityExport[] = {
    rd<&req::IdentityExport::password>("password", req_)};
constexpr json::Field<req::IdentityImport> kIdentityImport[] = {rd<&req::IdentityImport::data>("data", req_),
                                                                rd<&req::IdentityImport::password>("password", req_)};
constexpr json::Field<req::OpenSite> kOpenSite[] = {rd<&req::OpenSite::page>("page", req_)};
constexpr json::Field<req::OpenUrl> kOpenUrl[] = {rd<&req::OpenUrl::url>("url", req_)};
constexpr json::Field<req::HistoryLoad> kHistoryLoad[] = {rd<&req::HistoryLoad::server>("server", req_)};
constexpr json::Field<req::HistorySave> kHistorySave[] = {rd<&req::HistorySave::server>("server", req_),
                                                          rd<&req::HistorySave::data>("data", req_)};
// Both switches are required, so a caller that changes one still has to send the present value of
// the other.
constexpr json::Field<req::UpdateSettings> kUpdateSettings[] = {
    rd<&req::UpdateSettings::auto_app>("auto_app", req_), rd<&req::UpdateSettings::auto_server>("auto_server", req_)};
constexpr json::Field<req::InCall> kInCall[] = {rd<&req::InCall::on>("on", req_)};
constexpr json::Field<req::Qr> kQr[] = {rd<&req::Qr::text>("text", req_)};
constexpr json::Field<req::SetHideChat> kSetHideChat[] = {rd<&req::SetHideChat::hide>("hide", req_)};
constexpr json::Field<req::SetChatHistory> kSetChatHistory[] = {rd<&req::SetChatHistory::keep>("keep", req_)};
constexpr json::Field<req::ProblemPreview> kProblemPreview[] = {rd<&req::ProblemPreview::note>("note", opt),
                                                                rd<&req::ProblemPreview::feedback>("feedback", opt)};
// Takes the keys of the preview plus "code". No row is required, so a call with none of them
// passes this table too.
constexpr json::Field<req::ProblemSend> kProblemSend[] = {rd<&req::ProblemSend::note>("note", opt),
                                                          rd<&req::ProblemSend::code>("code", opt),
                                                          rd<&req::ProblemSend::feedback>("feedback", opt)};

// The text names the type and is not the tag: the call is "connect" in kRequestTags and "variant
// Request::Connect" here, so one can change without the other. Each record below is a template
// argument of alt, which is why it has to be a compile-time constant.
constexpr json::Record<req::Connect> rConnect{"variant Request::Connect", kConnect};
constexpr json::Record<req::PasteImage> rPasteImage{"variant Request::PasteImage", kPasteImage};
constexpr json::Record<req::Client> rClient{"variant Request::Client", kClient};
constexpr json::Record<req::SaveAudio> rSaveAudio{"variant Request::SaveAudio", kSaveAudio};
constexpr json::Record<req::SetVolume> rSetVolume{"variant Request::SetVolume", kSetVolume};
constexpr json::Record<req::SetLanguage> rSetLanguage{"variant Request::SetLanguage", kSetLanguage};
constexpr json::Record<req::Test> rTest{"variant Request::Test", kTest};
constexpr json::Record<req::Forget> rForget{"variant Request::Forget", kForget};
constexpr json::Record<req::SetPassword> rSetPassword{"variant Request::SetPassword", kSetPassword};
constexpr json::Record<req::HostStart> rHostStart{"variant Request::HostStart", kHostStart};
constexpr json::Record<req::HostPort> rHostPort{"variant Request::HostPort", kHostPort};
constexpr json::Record<req::HostPassword> rHostPassword{"variant Request::HostPassword", kHostPassword};
constexpr json::Record<req::IdentityExport> rIdentityExport{"variant Request::IdentityExport", kIdentityExport};
constexpr json::Record<req::IdentityImport> rIdentityImport{"variant Request::IdentityImport", kIdentityImport};
constexpr json::Record<req::OpenSite> rOpenSite{"variant Request::OpenSite", kOpenSite};
constexpr json::Record<req::OpenUrl> rOpenUrl{"variant Request::OpenUrl", kOpenUrl};
constexpr json::Record<req::HistoryLoad> rHistoryLoad{"variant Request::HistoryLoad", kHistoryLoad};
constexpr json::Record<req::HistorySave> rHistorySave{"variant Request::HistorySave", kHistorySave};
constexpr json::Record<req::UpdateSettings> rUpdateSettings{"variant Request::UpdateSettings", kUpdateSettings};
constexpr json::Record<req::InCall> rInCall{"variant Request::InCall", kInCall};
constexpr json::Record<req::Qr> rQr{"variant Request::Qr", kQr};
constexpr json::Record<req::SetHideChat> rSetHideChat{"variant Request::SetHideChat", kSetHideChat};
constexpr json::Record<req::SetChatHistory> rSetChatHistory{"variant Request::SetChatHistory", kSetChatHistory};
constexpr json::Record<req::ProblemPreview> rProblemPreview{"variant Request::ProblemPreview", kProblemPreview};
constexpr json::Record<req::ProblemSend> rProblemSend{"variant Request::ProblemSend", kProblemSend};

// Position is the link to kRequestTags, as no entry repeats its tag. For example "host_stop" has
// index 13 there, and the fourteenth entry here is unit<req::HostStop>(). Two swapped entries
// would still compile and would give each call the other's fields.
constexpr bridge::Alternative<Request> kRequests[] = {
    unit<req::Init>(),          unit<req::Attention>(),     unit<req::Devices>(),      alt<rConnect>(),
    alt<rPasteImage>(),         alt<rClient>(),             alt<rSaveAudio>(),         alt<rSetVolume>(),
    alt<rSetLanguage>(),        alt<rTest>(),               alt<rForget>(),            alt<rSetPassword>(),
    alt<rHostStart>(),          unit<req::HostStop>(),      alt<rHostPort>(),          unit<req::ServiceServer>(),
    unit<req::OpenBossRoom>(),  alt<rHostPassword>(),       unit<req::CheckUpdate>(),  unit<req::LanScan>(),
    unit<req::ServerList>(),    unit<req::HostReach>(),     unit<req::PartyCount>(),   alt<rIdentityExport>(),
    alt<rIdentityImport>(),     unit<req::ShowExport>(),    alt<rOpenSite>(),          alt<rOpenUrl>(),
    alt<rHistoryLoad>(),        alt<rHistorySave>(),        unit<req::HistoryClear>(), unit<req::UpdateStatus>(),
    unit<req::UpdateNow>(),     alt<rUpdateSettings>(),     alt<rInCall>(),            alt<rQr>(),
    alt<rSetHideChat>(),        alt<rSetChatHistory>(),     alt<rProblemPreview>(),    alt<rProblemSend>(),
};
// Stops the build when the variant gains a type that has no entry above. It compares counts, not
// order. The tag array fixes its own length at 40: one tag too many does not compile, while one
// too few leaves an empty last tag.
static_assert(std::size(kRequests) == std::variant_size_v<Request>);

}  // namespace

// The bridge:: prefix is needed, because inside this namespace the plain name finds this function
// first.
expected<Request, json::Error> read_request(const Value& v) {
  return bridge::read_request<Request>(v, kRequestTags, kRequests);
}

}  // namespace korvan::backend
