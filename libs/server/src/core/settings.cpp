#include "korvan/server/core/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "korvan/server/core/data_dir.hpp"
#include "korvan/base/files.hpp"

namespace korvan::json {
using server::Settings;

namespace {
// A rank above 3 would make every newcomer Final Boss through one typo.
Status read_newcomer_role(Ctx& c, const Value& v, Settings& s) {
  auto st = read_into(c, v, s.newcomer_role);
  if (!st) return st;
  if (s.newcomer_role && *s.newcomer_role > 3) return unexpected(c.invalid_value(v, "a rank from 0 to 3"));
  return {};
}
}  // namespace

const Record<Settings>& record_of<Settings>::get() {
  static const Field<Settings> fields[] = {
      field<&Settings::name>("name", Need::optional),
      field<&Settings::port>("port", Need::optional),
      field<&Settings::web_port>("web_port", Need::optional),
      field<&Settings::lan>("lan", Need::optional),
      field<&Settings::channels>("channels", Need::optional),
      field<&Settings::password_hash>("password_hash", Need::optional),
      field<&Settings::public_host>("public_host", Need::optional),
      field<&Settings::newcomer_role>("newcomer_role", Need::optional, &read_newcomer_role),
      field<&Settings::admit_required>("admit_required", Need::optional),
      field<&Settings::max_users>("max_users", Need::optional),
      field<&Settings::channel_options>("channel_options", Need::optional),
      field<&Settings::listing>("listing", Need::optional),
      field<&Settings::relay>("relay", Need::optional),
      field<&Settings::direct_known>("direct_known", Need::optional),
      field<&Settings::channel_ids, Omit::if_default>("channel_ids", Need::optional),
  };
  static const Record<Settings> rec{"Settings", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server {

using json::Value;

std::string Settings::to_file_text() const { return json::pretty(json::to_value(*this, json::Layout::file)); }

expected<Settings, json::Error> Settings::from_json_str(std::string_view text) {
  return json::read_text<Settings>(text);
}

expected<Settings, server::Error> Settings::load(const std::filesystem::path& folder) {
  auto path = folder / "server.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    Settings s;
    KORVAN_TRY(save(s, folder));
    return s;
  }
  auto bytes = files::read_file(path);
  if (!bytes) return unexpected(server::Error::file(bytes.error().path, bytes.error().code));
  // Earlier versions left it readable for everyone.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
  auto s = from_json_str(*bytes);
  if (!s) return unexpected(server::Error::damaged(path, s.error()));
  return *s;
}

expected<void, server::Error> Settings::save(const Settings& s, const std::filesystem::path& folder) {
  if (auto d = files::private_dir(folder); !d) return unexpected(server::Error::file(d.error().path, d.error().code));
  // It can hold the password's hash.
  auto written = files::write_atomic(folder / "server.json", s.to_file_text(), 0600);
  if (!written) return unexpected(server::Error::file(written.error().path, written.error().code));
  return {};
}

}  // namespace korvan::server
