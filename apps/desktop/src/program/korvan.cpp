// Korvan: the desktop program.
#include "korvan/app/run_app.hpp"
#include "korvan/backend/execute.hpp"
#include "korvan/bossroom/run.hpp"
#include "korvan/desktop/entry.hpp"

int main(int argc, char** argv) {
  using namespace korvan;
  // The modes go in as callables, so page assets are fetched when a mode runs, not at startup.
  // What desktop_main returns becomes the exit code of the process.
  return desktop::desktop_main(
      argc, argv,
      {
          .run_app = [] { return app::run_app({.assets = app::page_assets(), .execute = backend::execute, .on_proxy = {}}); },
          .run_boss_room =
              [](bool tray) { return bossroom::run_boss_room({.assets = app::page_assets(), .tray = tray, .handle = {}}); },
          .show_start_error = app::show_start_error,
          .after_step = {},
      });
}
