#include "korvan/platform/folders.hpp"

#include <cstdlib>

namespace korvan::paths {

std::optional<std::filesystem::path> user_root() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::filesystem::path(x) / "korvan";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "share" / "korvan";
  return std::nullopt;
}

std::filesystem::path client_data_dir() {
  if (const char* k = std::getenv("KORVAN_DATA_DIR")) return std::filesystem::path(k) / "client";
  if (auto root = user_root()) return *root / "client";
  return "korvan-client";
}

std::filesystem::path server_data_dir() {
  if (auto root = user_root()) return *root / "server";
  return "korvan-data";
}

std::filesystem::path hosted_server_dir() {
  if (const char* k = std::getenv("KORVAN_DATA_DIR")) return std::filesystem::path(k) / "server";
  return server_data_dir();
}

std::filesystem::path service_data_dir() { return "/var/lib/korvan/server"; }

}  // namespace korvan::paths
