/*
 * Carries a request to its handler through a table built at compile time and indexed by the number
 * of the variant's alternative. Each row pairs that number with a wrapper that unpacks the
 * alternative and calls the typed handler. Two static assertions tie the table to the variant, so
 * the lookup needs no search. A new call needs an alternative in Request, a declared handler and a
 * row at the same place.
 */
#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include "calls.hpp"
#include "korvan/backend/outside_calls.hpp"
#include "korvan/base/variant_index.hpp"

namespace korvan::backend {

namespace {

using Handler = Answer (*)(app::Backend&, const Request&);

struct Row {
  std::size_t index;
  Handler run;
};

// The wrapper captures nothing, so it converts to the plain function pointer in Row. It
// dereferences get_if unchecked, which holds as long as the row is picked by the request's own
// index.
template <class T, Answer (*F)(app::Backend&, const T&)>
constexpr Row row() {
  return Row{variant_index<T, Request>, [](app::Backend& b, const Request& r) { return F(b, *std::get_if<T>(&r)); }};
}

// One row per call, in the order of the request's alternatives.
constexpr std::array kCalls = {
    row<req::Init, init>(),
    row<req::Attention, attention>(),
    row<req::Devices, devices>(),
    row<req::Connect, connect>(),
    row<req::PasteImage, paste_image>(),
    row<req::Client, client>(),
    row<req::SaveAudio, save_audio>(),
    row<req::SetVolume, set_volume>(),
    row<req::SetLanguage, set_language>(),
    row<req::Test, test>(),
    row<req::Forget, forget>(),
    row<req::SetPassword, set_password>(),
    row<req::HostStart, host_start>(),
    row<req::HostStop, host_stop>(),
    row<req::HostPort, host_port>(),
    row<req::ServiceServer, service_server>(),
    row<req::OpenBossRoom, open_boss_room>(),
    row<req::HostPassword, host_password>(),
    row<req::CheckUpdate, check_update>(),
    row<req::LanScan, lan_scan>(),
    row<req::ServerList, server_list>(),
    row<req::HostReach, host_reach>(),
    row<req::PartyCount, party_count>(),
    row<req::IdentityExport, identity_export>(),
    row<req::IdentityImport, identity_import>(),
    row<req::ShowExport, show_export>(),
    row<req::OpenSite, open_site>(),
    row<req::OpenUrl, open_url>(),
    row<req::HistoryLoad, history_load>(),
    row<req::HistorySave, history_save>(),
    row<req::HistoryClear, history_clear>(),
    row<req::UpdateStatus, update_status>(),
    row<req::UpdateNow, update_now>(),
    row<req::UpdateSettings, update_settings>(),
    row<req::InCall, in_call>(),
    row<req::Qr, qr>(),
    row<req::SetHideChat, set_hide_chat>(),
    row<req::SetChatHistory, set_chat_history>(),
    row<req::ProblemPreview, problem_preview>(),
    row<req::ProblemSend, problem_send>(),
};

// If the first two rows were swapped, the row at 0 would carry index 1 and this would give false.
constexpr bool in_order() {
  for (std::size_t i = 0; i < kCalls.size(); ++i)
    if (kCalls[i].index != i) return false;
  return true;
}
static_assert(kCalls.size() == std::variant_size_v<Request>, "one handler per call");
static_assert(in_order(), "rows in the order of the request's alternatives");

}  // namespace

Answer execute(app::Backend& b, const Request& request) { return kCalls[request.index()].run(b, request); }

}  // namespace korvan::backend
