#include <glib.h>

#include <string>

#include "korvan/app/system.hpp"

namespace korvan::app {

namespace {

bool starts_with_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The code points of white space beyond ASCII that a browser or a shell may
// split an address at.
bool wide_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool acceptable_url(std::string_view url) {
  if (url.size() > kMaxUrl) return false;
  if (!starts_with_lower(url, "https://") && !starts_with_lower(url, "http://")) return false;
  if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr)) return false;
  for (const char* p = url.data(); p < url.data() + url.size(); p = g_utf8_next_char(p)) {
    const char32_t c = g_utf8_get_char(p);
    if (c <= 0x20 || c == '"' || (c >= 0x7F && c <= 0x9F) || wide_space(c)) return false;
  }
  return true;
}

expected<void, desktop::Error> open_url(std::string_view url) {
  if (!acceptable_url(url)) return unexpected(desktop::Error::refused("link"));
  // The address is one argument of its own: nothing in it reaches a shell.
  std::string arg(url);
  char prog[] = "xdg-open";
  char* argv[] = {prog, arg.data(), nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP GLib reaps the child itself.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "xdg-open cannot be started";
    g_clear_error(&error);
    return unexpected(desktop::Error::failed(std::move(text)));
  }
  return {};
}

}  // namespace korvan::app
