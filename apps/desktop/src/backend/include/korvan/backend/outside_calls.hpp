#pragma once
// The calls that reach outside the window: the clipboard, QR codes, links and
// the file manager, the Boss Room process, and the workers of the LAN scan,
// the public list and problem reports.
#include "korvan/backend/execute.hpp"

namespace korvan::backend {

Answer paste_image(app::Backend& b, const req::PasteImage& r);
Answer qr(app::Backend& b, const req::Qr& r);
Answer open_url(app::Backend& b, const req::OpenUrl& r);
Answer open_site(app::Backend& b, const req::OpenSite& r);
Answer open_boss_room(app::Backend& b, const req::OpenBossRoom& r);
Answer show_export(app::Backend& b, const req::ShowExport& r);
Answer lan_scan(app::Backend& b, const req::LanScan& r);
Answer server_list(app::Backend& b, const req::ServerList& r);
Answer problem_preview(app::Backend& b, const req::ProblemPreview& r);
Answer problem_send(app::Backend& b, const req::ProblemSend& r);

}  // namespace korvan::backend
