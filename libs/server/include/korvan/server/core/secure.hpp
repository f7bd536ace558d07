#pragma once
// `secure`: the service's data folder and the service itself given to one
// local account, the owner, remembered in owner.sid.
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/platform/accounts.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::main {

using FindAccount = std::function<std::optional<platform::Account>(std::string_view)>;

struct SecureSetup {
  std::filesystem::path folder = paths::service_data_dir();
  // The rule that lets the owner start, stop and restart the service.
  std::filesystem::path polkit_rule = "/etc/polkit-1/rules.d/50-korvan-server.rules";
  FindAccount find_account = platform::find_account;
  // Where systemd finds an installed unit file.
  std::vector<std::filesystem::path> unit_folders = {"/etc/systemd/system", "/run/systemd/system",
                                                     "/usr/local/lib/systemd/system", "/lib/systemd/system",
                                                     "/usr/lib/systemd/system"};
};

inline constexpr const char* kOwnerFile = "owner.sid";
inline constexpr const char* kServiceUnit = "korvan-server.service";

// The identifier names a local account, by name or uid.
bool is_sid(std::string_view text, const FindAccount& find = platform::find_account);
// An ordinary user's account (uid 1000 to 60000), the only kind remembered as owner.
bool is_user_sid(const platform::Account& account);
// The polkit rule's text for this owner.
std::string polkit_rule(const platform::Account& owner);

// Run as root: the folder handed back to the owner remembered in owner.sid,
// when it went to someone else (systemd gives a service's folder to root at
// every start). Nothing without a remembered user.
expected<void, server::Error> restore_owner(const std::filesystem::path& folder,
                                            const FindAccount& find = platform::find_account);

// Refuses an identifier that names no local account, an account that
// cannot be remembered as owner (neither root nor an ordinary user), and a
// machine where korvan-server.service is not installed, each before it
// changes anything. Prints what it did to `out`.
expected<void, server::Error> secure(std::string_view sid, std::ostream& out, const SecureSetup& setup = {});

}  // namespace korvan::main
