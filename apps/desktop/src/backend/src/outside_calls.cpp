#include "korvan/backend/outside_calls.hpp"

namespace korvan::backend {

namespace {
Answer not_here() { return unexpected(std::string("not available in this build")); }
}  // namespace

Answer paste_image(app::Backend&, const req::PasteImage&) { return not_here(); }
Answer qr(app::Backend&, const req::Qr&) { return not_here(); }
Answer open_url(app::Backend&, const req::OpenUrl&) { return not_here(); }
Answer open_site(app::Backend&, const req::OpenSite&) { return not_here(); }
Answer open_boss_room(app::Backend&, const req::OpenBossRoom&) { return not_here(); }
Answer show_export(app::Backend&, const req::ShowExport&) { return not_here(); }
Answer lan_scan(app::Backend&, const req::LanScan&) { return not_here(); }
Answer server_list(app::Backend&, const req::ServerList&) { return not_here(); }
Answer problem_preview(app::Backend&, const req::ProblemPreview&) { return not_here(); }
Answer problem_send(app::Backend&, const req::ProblemSend&) { return not_here(); }

}  // namespace korvan::backend
