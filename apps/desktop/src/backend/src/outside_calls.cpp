/*
 * Answers the page's calls that reach past the window: the clipboard, the browser, the file
 * manager, the network and the problem upload. Quick steps are done in the call and give their
 * result as the reply. The LAN scan, the server list and the upload go to a worker thread; there a
 * null reply only says that the call was taken, and the result comes later as an event through the
 * backend's sink. A problem preview is kept in the backend so that the send after it can use the
 * same report.
 */
#include "korvan/backend/outside_calls.hpp"

#include "korvan/backend/outside.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/bridge/qr.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/image/image.hpp"

namespace korvan::backend {

using json::Value;

namespace {

Answer done(const expected<void, desktop::Error>& step) {
  if (!step) return unexpected(step.error());
  return Value(nullptr);
}

problem::Moment moment(const app::Backend& b) { return {b.clock->now(), b.clock->unix_seconds()}; }

problem::ProblemReport feedback_report(const app::Backend& b, std::string_view note) {
  return problem::ProblemReport::feedback("app", note, moment(b));
}

}  // namespace

// Tries the images in order and returns the first one that can be prepared, as base64. An empty
// list gives an empty optional, not an error. If none can be prepared, the last error decides the
// code: one too large followed by one unreadable gives "image_invalid".
expected<std::optional<std::string>, desktop::Error> clipboard_image_data(const std::vector<app::ClipboardImage>& images) {
  std::optional<image::ImageError> last;
  for (const auto& candidate : images) {
    auto prepared = candidate.kind == app::ClipboardImage::Kind::png ? image::prepare_chat_image(candidate.bytes)
                                                                     : image::prepare_clipboard_dib(candidate.bytes);
    if (prepared) return std::optional<std::string>(to_base64(*prepared));
    last = prepared.error();
  }
  if (!last) return std::optional<std::string>();
  return unexpected(desktop::Error::refused(image::too_large(*last) ? "image_too_large" : "image_invalid"));
}

problem::ProblemReport report_to_send(app::Backend& b, std::string_view note, bool feedback) {
  // Taken out even when feedback is sent, so a preview serves one send at most.
  std::optional<problem::ProblemReport> kept = std::exchange(b.previewed, std::nullopt);
  if (feedback) return feedback_report(b, note);
  // The note is cleaned before the comparison. If it was edited after the preview, or the preview
  // is no longer fresh, the report is built anew.
  if (kept && !kept->is_feedback && kept->is_fresh(b.clock->now()) && kept->note == problem::clean_note(note))
    return std::move(*kept);
  return desktop_problem_report(b, note);
}

Answer paste_image(app::Backend& b, const req::PasteImage& r) {
  if (!b.connection) return Value(false);
  auto images = app::clipboard_images();
  if (!images) return unexpected(images.error());
  auto data = clipboard_image_data(*images);
  if (!data) return unexpected(data.error());
  // Two layers: the outer one held an error, this one says that the clipboard had no image. The
  // page gets false, as it does without a connection.
  if (!*data) return Value(false);
  b.connection->handle.send(client::cmd::SendImage{std::move(**data), r.peer});
  return Value(true);
}

Answer qr(app::Backend&, const req::Qr& r) { return bridge::qr_json(bridge::qr_code(r.text)); }

Answer open_url(app::Backend&, const req::OpenUrl& r) { return done(app::open_url(r.url)); }

Answer open_site(app::Backend&, const req::OpenSite& r) {
  return done(app::open_url(r.page == SitePage::donate ? KORVAN_SITE_DONATE : KORVAN_SITE_TOOL));
}

Answer open_boss_room(app::Backend&, const req::OpenBossRoom&) { return done(app::start_boss_room()); }

Answer show_export(app::Backend& b, const req::ShowExport&) {
  if (!b.last_export) return unexpected(desktop::Error::refused("export"));
  return done(app::show_in_file_manager(*b.last_export));
}

Answer lan_scan(app::Backend& b, const req::LanScan&) {
  app::EventSink sink = b.sink;
  // The worker may outlive this call, so it gets copies of the sink and the options. Without a
  // thread an empty result is posted, so the page still hears an end to its scan.
  if (!start_worker([sink, options = b.lan] { lan_scan_worker(sink, options); })) sink(app::be::Lan{});
  return Value(nullptr);
}

Answer server_list(app::Backend& b, const req::ServerList&) {
  app::EventSink sink = b.sink;
  if (!start_worker([sink] { server_list_worker(sink); }))
    sink(app::be::ServerList{{}, std::string("no thread for the server list")});
  return Value(nullptr);
}

Answer problem_preview(app::Backend& b, const req::ProblemPreview& r) {
  auto report = r.feedback ? feedback_report(b, r.note) : desktop_problem_report(b, r.note);
  // Must come before the move below, which empties the report.
  Value preview = report.preview(b.clock->unix_seconds());
  b.previewed = std::move(report);
  return preview;
}

Answer problem_send(app::Backend& b, const req::ProblemSend& r) {
  // Loaded before the kept preview is taken: if this fails, the preview is still there for another
  // try.
  auto id = client::identity_load_or_create(b.data_dir);
  if (!id) return unexpected(desktop::Error::failed(id.error().text()));
  problem::ProblemReport report = report_to_send(b, r.note, r.feedback);
  app::EventSink sink = b.sink;
  // Mutable so that the worker can move the identity, report and code out of the closure; the body
  // runs once.
  auto body = [sink, id = std::move(*id), report = std::move(report), code = r.code]() mutable {
    problem_send_worker(std::move(id), std::move(report), std::move(code), sink);
  };
  if (!start_worker(std::move(body))) {
    // The same kind of event a finished upload posts, so the page needs one handler for both.
    Value outcome = problem::outcome_json(
        unexpected(problem::ProblemError{problem::ProblemError::Kind::network, "network", "no thread for the upload"}));
    outcome.set("type", Value("problem"));
    sink(app::be::Json{std::move(outcome)});
  }
  return Value(nullptr);
}

}  // namespace korvan::backend
