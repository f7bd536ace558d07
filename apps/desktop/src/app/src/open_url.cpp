#include <glib.h>

#include <string>

#include "korvan/app/run_app.hpp"

namespace korvan::app {

bool open_url(std::string_view url) {
  if (url.size() > 2048 || !(url.starts_with("http://") || url.starts_with("https://"))) return false;
  // The address is one argument of its own: nothing in it reaches a shell.
  std::string arg(url);
  char prog[] = "xdg-open";
  char* argv[] = {prog, arg.data(), nullptr};
  // Without DO_NOT_REAP GLib reaps the child itself.
  return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace korvan::app
