// The Boss Room page's calls.
#include "korvan/bridge/bossroom_request.hpp"

#include "tagged.hpp"

namespace korvan::bossroom {

using namespace bridge::request_rows;

// Reads the calls of one page into its own Request variant, with the same layers as the main
// window's calls: fields, then records, then one entry per call. The tags here and the entries of
// kRequests go to bridge::read_request as a pair and must stay in the same order, so "admin" at
// index 1 meets alt<rAdmin>(). Tags may repeat those of the main window, such as "qr" or
// "open_url", since each window has its own tables and its own types.
const std::array<std::string_view, 22> kRequestTags = {
    "boss_init",      "admin",       "servers",       "server_probe",     "server_add",    "server_remove",
    "server_retry",   "service",     "use_port",      "open_url",         "party_open",    "party_close",
    "party_fullscreen", "qr",        "reach",         "repair_access",    "update_status", "update_now",
    "update_settings", "check_update", "setup_export", "setup_import",
};

namespace {

// The server may be left out but the command may not, so whoever handles the call needs a rule for
// a command without a server.
constexpr json::Field<req::Admin> kAdmin[] = {rd<&req::Admin::command>("command", req_),
                                              rd<&req::Admin::server>("server", opt)};
constexpr json::Field<req::ServerProbe> kServerProbe[] = {rd<&req::ServerProbe::address>("address", req_)};
// Address and fingerprint are both required, while the probe above asks for an address alone. A
// server therefore cannot be added through this table without stating its fingerprint.
constexpr json::Field<req::ServerAdd> kServerAdd[] = {rd<&req::ServerAdd::address>("address", req_),
                                                      rd<&req::ServerAdd::fingerprint>("fingerprint", req_),
                                                      rd<&req::ServerAdd::name>("name", opt)};
constexpr json::Field<req::ServerRemove> kServerRemove[] = {rd<&req::ServerRemove::address>("address", req_)};
constexpr json::Field<req::ServerRetry> kServerRetry[] = {rd<&req::ServerRetry::address>("address", req_)};
constexpr json::Field<req::Service> kService[] = {rd<&req::Service::action>("action", req_)};
constexpr json::Field<req::UsePort> kUsePort[] = {rd<&req::UsePort::port>("port", req_)};
constexpr json::Field<req::OpenUrl> kOpenUrl[] = {rd<&req::OpenUrl::url>("url", req_)};
constexpr json::Field<req::PartyOpen> kPartyOpen[] = {rd<&req::PartyOpen::server>("server", opt)};
constexpr json::Field<req::Qr> kQr[] = {rd<&req::Qr::text>("text", req_)};
constexpr json::Field<req::Reach> kReach[] = {rd<&req::Reach::ports>("ports", req_)};
// Repeats the main window's table row for row, but for this namespace's own UpdateSettings type. A
// new switch has to be added to both.
constexpr json::Field<req::UpdateSettings> kUpdateSettings[] = {
    rd<&req::UpdateSettings::auto_app>("auto_app", req_), rd<&req::UpdateSettings::auto_server>("auto_server", req_)};
constexpr json::Field<req::SetupExport> kSetupExport[] = {rd<&req::SetupExport::format>("format", req_),
                                                          rd<&req::SetupExport::server>("server", opt)};
// dry_run may be left out, so the member's own default decides whether such a call is a trial.
constexpr json::Field<req::SetupImport> kSetupImport[] = {
    rd<&req::SetupImport::data>("data", req_), rd<&req::SetupImport::name>("name", req_),
    rd<&req::SetupImport::dry_run>("dry_run", opt), rd<&req::SetupImport::server>("server", opt)};

// These names serve as labels for the types and take no part in choosing a call. That is done by
// kRequestTags.
constexpr json::Record<req::Admin> rAdmin{"variant Request::Admin", kAdmin};
constexpr json::Record<req::ServerProbe> rServerProbe{"variant Request::ServerProbe", kServerProbe};
constexpr json::Record<req::ServerAdd> rServerAdd{"variant Request::ServerAdd", kServerAdd};
constexpr json::Record<req::ServerRemove> rServerRemove{"variant Request::ServerRemove", kServerRemove};
constexpr json::Record<req::ServerRetry> rServerRetry{"variant Request::ServerRetry", kServerRetry};
constexpr json::Record<req::Service> rService{"variant Request::Service", kService};
constexpr json::Record<req::UsePort> rUsePort{"variant Request::UsePort", kUsePort};
constexpr json::Record<req::OpenUrl> rOpenUrl{"variant Request::OpenUrl", kOpenUrl};
constexpr json::Record<req::PartyOpen> rPartyOpen{"variant Request::PartyOpen", kPartyOpen};
constexpr json::Record<req::Qr> rQr{"variant Request::Qr", kQr};
constexpr json::Record<req::Reach> rReach{"variant Request::Reach", kReach};
constexpr json::Record<req::UpdateSettings> rUpdateSettings{"variant Request::UpdateSettings", kUpdateSettings};
constexpr json::Record<req::SetupExport> rSetupExport{"variant Request::SetupExport", kSetupExport};
constexpr json::Record<req::SetupImport> rSetupImport{"variant Request::SetupImport", kSetupImport};

// Eight of the 22 entries are units without a field table; the other 14 each point to a record
// above. Keep the order of kRequestTags.
constexpr bridge::Alternative<Request> kRequests[] = {
    unit<req::BossInit>(),     alt<rAdmin>(),          unit<req::Servers>(),         alt<rServerProbe>(),
    alt<rServerAdd>(),         alt<rServerRemove>(),   alt<rServerRetry>(),          alt<rService>(),
    alt<rUsePort>(),           alt<rOpenUrl>(),        alt<rPartyOpen>(),            unit<req::PartyClose>(),
    unit<req::PartyFullscreen>(), alt<rQr>(),          alt<rReach>(),                unit<req::RepairAccess>(),
    unit<req::UpdateStatus>(), unit<req::UpdateNow>(), alt<rUpdateSettings>(),       unit<req::CheckUpdate>(),
    alt<rSetupExport>(),       alt<rSetupImport>(),
};
// Ties the number of entries to the variant, so a new request type cannot be forgotten here. The
// order is not checked.
static_assert(std::size(kRequests) == std::variant_size_v<Request>);

}  // namespace

// Returns either a complete Request or the error, so the caller has to test the result before
// using it.
expected<Request, json::Error> bossroom_request_from_json(const Value& v) {
  return bridge::read_request<Request>(v, kRequestTags, kRequests);
}

}  // namespace korvan::bossroom
