#include "korvan/server/core/secure.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "korvan/base/files.hpp"
#include "korvan/base/json.hpp"

namespace korvan::main {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n\f\v", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n\f\v", s.back())) s.remove_suffix(1);
  return s;
}

server::Error failed_write(const std::filesystem::path& target, const files::Error& e) {
  return server::Error::file(target, e.code);
}

// The folder above the owner's must let them through: an earlier version's
// first start made it 0700, which locked the owner out of their own folder.
expected<void, server::Error> open_parent(const std::filesystem::path& folder) {
  auto parent = folder.parent_path();
  if (parent.empty()) return {};
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return unexpected(server::Error::file(parent, errno));
  if ((st.st_mode & 0005) == 0005) return {};
  if (::chmod(parent.c_str(), (st.st_mode & 07777) | 0755) != 0) return unexpected(server::Error::file(parent, errno));
  return {};
}

std::optional<platform::Account> remembered_owner(const std::filesystem::path& folder, const FindAccount& find) {
  auto stored = files::read_file(folder / kOwnerFile);
  if (!stored) return std::nullopt;
  auto owner = find(trim(*stored));
  if (!owner || !is_user_sid(*owner)) return std::nullopt;
  return owner;
}

}  // namespace

expected<void, server::Error> restore_owner(const std::filesystem::path& folder, const FindAccount& find) {
  if (::geteuid() != 0) return {};
  auto owner = remembered_owner(folder, find);
  if (!owner) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && st.st_uid == owner->uid && st.st_gid == owner->gid) return {};
  if (auto given = platform::give_folder(folder, owner->uid, owner->gid); !given)
    return unexpected(server::Error::file(given.error().text()));
  return open_parent(folder);
}

bool is_sid(std::string_view text, const FindAccount& find) { return find(text).has_value(); }

bool is_user_sid(const platform::Account& account) { return account.uid >= 1000 && account.uid <= 60000; }

std::string polkit_rule(const platform::Account& owner) {
  return fmt::format(
      "// Written by korvan-server secure: the owner of this installation may start, stop and\n"
      "// restart the service without a password.\n"
      "polkit.addRule(function(action, subject) {{\n"
      "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "        action.lookup(\"unit\") == {} &&\n"
      "        subject.user == {}) {{\n"
      "        var verb = action.lookup(\"verb\");\n"
      "        if (verb == \"start\" || verb == \"stop\" || verb == \"restart\") {{\n"
      "            return polkit.Result.YES;\n"
      "        }}\n"
      "    }}\n"
      "}});\n",
      json::compact(json::Value(std::string_view(kServiceUnit))), json::compact(json::Value(owner.name)));
}

expected<void, server::Error> secure(std::string_view sid, std::ostream& out, const SecureSetup& setup) {
  auto given = setup.find_account(sid);
  if (!given) return unexpected(server::Error::refused(fmt::format("no local user is named or numbered {}", sid)));
  // Without owner.sid the owner would be lost at the next start or update.
  if (given->uid != 0 && !is_user_sid(*given))
    return unexpected(server::Error::refused(fmt::format(
        "{} (uid {}) is a system account: the service can only be given to an ordinary user (uid 1000 to 60000), "
        "or run as root to apply the remembered owner again",
        given->name, given->uid)));
  const bool installed = std::any_of(setup.unit_folders.begin(), setup.unit_folders.end(), [](const auto& f) {
    std::error_code ec;
    return std::filesystem::exists(f / kServiceUnit, ec);
  });
  if (!installed)
    return unexpected(server::Error::refused(fmt::format(
        "the service is not installed: no {} in the systemd unit folders (see \"Running as a service\" in the README)",
        kServiceUnit)));

  // Looked at before anything is made.
  const auto& folder = setup.folder;
  auto remembered = remembered_owner(folder, setup.find_account);
  struct stat st {};
  bool folder_existed = ::stat(folder.c_str(), &st) == 0;

  platform::Account owner = *given;
  const bool write_owner = given->uid != 0;
  if (given->uid == 0) {
    // Run as root (an update): the remembered owner again. Without one no
    // account is guessed, since any user could make themselves look like it.
    if (remembered) {
      owner = *remembered;
    } else if (folder_existed) {
      out << "Installed by SYSTEM (update), owner unknown: permissions left as they were.\n";
      return {};
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return unexpected(server::Error::file(folder, ec.value()));
  if (auto given_folder = platform::give_folder(folder, owner.uid, owner.gid); !given_folder)
    return unexpected(server::Error::file(given_folder.error().text()));
  KORVAN_TRY(open_parent(folder));
  if (auto w = files::write_atomic(setup.polkit_rule, polkit_rule(owner), 0644); !w)
    return unexpected(failed_write(setup.polkit_rule, w.error()));
  if (write_owner) {
    auto path = folder / kOwnerFile;
    if (auto w = files::write_atomic(path, std::to_string(owner.uid), 0600); !w)
      return unexpected(failed_write(path, w.error()));
  }
  out << fmt::format("Secured {} and the service for {}.\n", folder.string(), owner.name);
  return {};
}

}  // namespace korvan::main
