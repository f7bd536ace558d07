/*
 * Answers page requests from the built-in table: serve_asset finds the entry by its exact name,
 * and content_type_for picks the type from the name's ending.
 */
#include "korvan/app/assets.hpp"

namespace korvan::app {

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  // A path without a dot is its own ending. The match is exact, so "logo.png" gives "image/png"
  // but "logo.PNG" falls through to the octet-stream type.
  const std::string_view ending = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Type {
    std::string_view ending, type;
  };
  static constexpr Type kTypes[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},             {"svg", "image/svg+xml"},
      {"png", "image/png"},                     {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},     {"woff2", "font/woff2"},
  };
  for (const auto& t : kTypes)
    if (t.ending == ending) return t.type;
  return "application/octet-stream";
}

AssetAnswer serve_asset(std::span<const Asset> table, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view name = path.empty() ? std::string_view("index.html") : path;
  for (const auto& a : table)
    if (a.path == name) return {200, content_type_for(a.path), a.bytes};
  // Static storage, because the returned span only points at these bytes. They are spelled out
  // singly so that no terminating zero joins the body.
  static constexpr std::uint8_t kBody[] = {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'};
  return {404, {}, kBody};
}

}  // namespace korvan::app
