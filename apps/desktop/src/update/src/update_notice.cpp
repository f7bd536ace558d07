/*
 * Reads the updater's status file to decide whether a mode may start and when a running one must
 * close. Both entry points first resolve the seams into a real clock, sleep and folder, then judge
 * the status by its state and its age. update_notice runs once before a mode starts, while
 * update_watcher polls from its own thread.
 */
#include "korvan/desktop/update_notice.hpp"

#include <gtk/gtk.h>

#include <thread>

#include "korvan/desktop/entry.hpp"
#include "korvan/desktop/log.hpp"
#include "korvan/update/programs.hpp"

namespace korvan::desktop {

namespace {

struct Resolved {
  std::shared_ptr<Clock> clock;
  std::function<void(std::chrono::seconds)> sleep;
  std::filesystem::path folder;
};

Resolved resolve(const UpdateSeams& s) {
  Resolved r;
  r.clock = s.clock ? s.clock : system_clock();
  r.sleep = s.sleep ? s.sleep : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  r.folder = s.folder ? *s.folder : update::update_dir();
  return r;
}

bool fresh(const update::Status& status, const Clock& clock) {
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  // Returning here also keeps the subtraction below from overflowing, since both of its operands
  // are then zero or more.
  if (wall < 0) return true;
  // The stored time is unsigned, so it is capped before the cast or a huge value would turn
  // negative and look old. At wall time 1000, a status from 200 is fresh (800), one from 100 is
  // not (900), and one from the future gives a negative age and is fresh.
  const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(status.at, INT64_MAX));
  return wall - at < kBusyFreshSeconds;
}

void show_box(const std::string& text) {
  // Without a display no box appears, yet update_notice still returns true and the mode stays
  // closed.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Korvan");
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace

bool update_busy(const update::Status& status, const Clock& clock) {
  using update::RunState;
  return (status.state == RunState::installing || status.state == RunState::closing) && fresh(status, clock);
}

bool closing_for_update(const update::Status& status, const Clock& clock) {
  return status.state == update::RunState::closing && fresh(status, clock);
}

std::string_view notice_text(std::string_view language) {
  if (language == "nl")
    return "Korvan wordt bijgewerkt.\n\nOver een minuut gaat Korvan vanzelf weer open, met de nieuwe versie.";
  if (language == "fr")
    return "Korvan est en cours de mise à jour.\n\nDans une minute, Korvan se rouvre tout seul avec la nouvelle "
           "version.";
  if (language == "es")
    return "Korvan se está actualizando.\n\nEn un minuto Korvan se vuelve a abrir solo, con la nueva versión.";
  if (language == "pt")
    return "O Korvan está a ser atualizado.\n\nDaqui a um minuto o Korvan volta a abrir sozinho, com a nova versão.";
  return "Korvan is being updated.\n\nIn a minute Korvan opens again by itself, with the new version.";
}

bool update_notice(std::string_view language, const UpdateSeams& seams) {
  const Resolved r = resolve(seams);
  auto log = seams.log ? seams.log : [](std::string_view m) { app_log(m); };
  if (!update_busy(update::read_status(r.folder), *r.clock)) return false;
  if (seams.resume ? *seams.resume : has_resume_arg()) {
    // Started by the updater after the update, yet it still says busy.
    log("resume: update still busy, waiting");
    const auto since = r.clock->now();
    for (;;) {
      // Taken before the status is read, so the status gets one last look after the full wait has
      // passed. A status that grows too old during the wait also counts as finished.
      const auto waited = r.clock->now() - since;
      if (!update_busy(update::read_status(r.folder), *r.clock)) {
        log("resume: update finished after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s");
        return false;
      }
      // Still busy after kResumeWait: fall through to the notice, as in a start without the resume
      // argument.
      if (waited >= kResumeWait) break;
      r.sleep(std::chrono::seconds(1));
    }
  }
  log("exit: update in progress, notice shown");
  const std::string text(notice_text(language));
  if (seams.show)
    seams.show(text);
  else
    show_box(text);
  return true;
}

void update_watcher(const std::function<void()>& post_closed, const UpdateSeams& seams) {
  const Resolved r = resolve(seams);
  if (!update::updater_installed(r.folder)) return;
  // Sleeps before the first read. An "installing" status keeps the loop going, and a stale
  // "closing" left from earlier does not end it, because closing_for_update also checks the age.
  do r.sleep(std::chrono::seconds(1));
  while (!closing_for_update(update::read_status(r.folder), *r.clock));
  post_closed();
}

}  // namespace korvan::desktop
