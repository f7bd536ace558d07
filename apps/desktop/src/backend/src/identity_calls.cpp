// The identity file: export into the Documents folder and import from the page.
#include <system_error>

#include "calls.hpp"
#include "korvan/backend/shared_steps.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/client/secrets.hpp"

namespace korvan::backend {

using json::Value;

std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view stem, std::string_view ext) {
  const std::string dot_ext = ext.empty() ? std::string() : "." + std::string(ext);
  // symlink_status looks at a link itself, so a link whose target is gone still counts as taken.
  auto taken = [](const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(p, ec);
    return !ec;
  };
  std::filesystem::path p = folder / (std::string(stem) + dot_ext);
  for (unsigned n = 2; taken(p); ++n) p = folder / (std::string(stem) + " (" + std::to_string(n) + ")" + dot_ext);
  return p;
}

Answer identity_export(app::Backend& b, const req::IdentityExport& r) {
  // The export is made in memory first, so a failure here leaves the Documents folder untouched.
  const auto file = client::identity_export(b.data_dir, r.password);
  if (!file) return unexpected(desktop::Error::failed(file.error().text()));
  const auto view = identity_view(b.data_dir);
  if (!view) return view;
  // Without a short fingerprint the name just ends after "Korvan identity "; free_path then
  // numbers further files of that name.
  const Value* short_fp = view->find("short");
  const std::string stem =
      "Korvan identity " + (short_fp && short_fp->is_string() ? short_fp->as_string() : std::string());
  std::error_code ec;
  std::filesystem::create_directories(b.documents, ec);
  // A folder that already exists sets no error, so this is a real failure to make it.
  if (ec) return unexpected(desktop::Error::failed(ec.message()));
  const auto path = free_path(b.documents, stem, "korvanid");
  // Password-protected, but still the user's key: readable by them alone.
  const auto written = files::write_atomic(
      path, std::string_view(reinterpret_cast<const char*>(file->data()), file->size()), 0600);
  if (!written) return unexpected(desktop::Error::failed(written.error().text()));
  // Set only after the write has succeeded, so a failed export keeps the earlier path.
  b.last_export = path;
  Value v = Value::object();
  v.set("path", path.string());
  return v;
}

Answer identity_import(app::Backend& b, const req::IdentityImport& r) {
  // The identity is not replaced while a connection exists.
  if (b.connection) return unexpected(desktop::Error::refused("connected"));
  const auto bytes = from_base64(r.data);
  // Base64 that does not decode is refused before the import touches the data folder.
  if (!bytes) return unexpected(desktop::Error::refused("file"));
  const auto imported = client::identity_import(b.data_dir, *bytes, r.password);
  if (!imported) return unexpected(desktop::Error::failed(imported.error().text()));
  // Read again from the folder, so the page gets the fingerprint of the identity just imported.
  return identity_view(b.data_dir);
}

}  // namespace korvan::backend
