// A server's setup to files on this PC and a chosen file back to the server:
// the server does the work, the desktop only names files and moves bytes.
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "korvan/backend/shared_steps.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/bossroom/requests.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/server/setup/document.hpp"
#include "korvan/server/setup/files.hpp"

namespace korvan::bossroom {

namespace {

constexpr std::string_view kStem = "Korvan setup";

std::optional<exchange::FileKind> export_kind(std::string_view format) {
  if (format == "xlsx") return exchange::FileKind::Xlsx;
  if (format == "csv") return exchange::FileKind::Csv;
  if (format == "json") return exchange::FileKind::Json;
  return std::nullopt;
}

expected<void, desktop::Error> write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) return unexpected(desktop::Error::failed(path.string() + ": " + std::error_code(errno, std::generic_category()).message()));
  return {};
}

}  // namespace

Result admin_payload(const json::Value& answer) {
  const auto* ok = answer.is_object() ? answer.find("ok") : nullptr;
  if (ok && ok->is_bool() && ok->as_bool()) {
    const auto* data = answer.find("data");
    return data ? *data : json::Value(nullptr);
  }
  const auto* message = answer.is_object() ? answer.find("message") : nullptr;
  if (message && message->is_string()) return unexpected(desktop::Error::refused(message->as_string()));
  return unexpected(desktop::Error::refused("refused"));
}

std::filesystem::path export_folder() {
  if (const char* d = std::getenv("KORVAN_DATA_DIR")) return std::filesystem::path(d) / "exports";
  return desktop::documents_dir();
}

Result export_setup(Servers& servers, const req::SetupExport& r, const std::filesystem::path& folder,
                    const std::function<void(const std::filesystem::path&)>& reveal) {
  const auto kind = export_kind(r.format);
  if (!kind) return unexpected(desktop::Error::refused("format"));
  json::Value command = json::Value::object();
  command.set("cmd", "setup.export");
  auto answer = servers.call_server(r.server, command);
  if (!answer) return unexpected(std::move(answer.error()));
  auto data = admin_payload(*answer);
  if (!data) return data;
  auto setup = exchange::setup_from_value(*data);
  if (!setup) return unexpected(desktop::Error::failed(setup.error().text()));

  std::filesystem::path target = folder;
  std::string stem(kStem);
  if (*kind == exchange::FileKind::Csv) {
    target = backend::free_path(folder, kStem, "");
  } else {
    const auto p = backend::free_path(folder, kStem, *kind == exchange::FileKind::Xlsx ? "xlsx" : "json");
    stem = p.stem().string();
  }
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return unexpected(desktop::Error::failed(ec.message()));
  std::optional<std::filesystem::path> first;
  for (const auto& [name, bytes] : exchange::write_file(*setup, *kind, stem)) {
    const auto path = target / name;
    if (auto w = write_bytes(path, bytes); !w) return unexpected(std::move(w.error()));
    if (!first) first = path;
  }
  const auto shown = first.value_or(target);
  if (reveal) reveal(shown);
  json::Value v = json::Value::object();
  v.set("path", shown.string());
  return v;
}

Result import_setup(Servers& servers, const req::SetupImport& r) {
  const auto kind = exchange::file_kind(r.name);
  if (!kind) return unexpected(desktop::Error::refused("format"));
  const auto bytes = from_base64(r.data);
  if (!bytes) return unexpected(desktop::Error::refused("file"));
  auto setup = exchange::read_file(*bytes, *kind, r.name);
  if (!setup) return unexpected(desktop::Error::failed(setup.error().text()));
  json::Value command = json::Value::object();
  command.set("cmd", "setup.import");
  command.set("dry_run", r.dry_run);
  command.set("setup", exchange::setup_to_value(*setup));
  auto answer = servers.call_server(r.server, command);
  if (!answer) return unexpected(std::move(answer.error()));
  return admin_payload(*answer);
}

}  // namespace korvan::bossroom
