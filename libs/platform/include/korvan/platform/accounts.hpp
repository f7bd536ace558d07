#pragma once
// Local accounts, and a folder handed to one of them whole.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/platform/error.hpp"

namespace korvan::platform {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  friend bool operator==(const Account&, const Account&) = default;
};

// A local account named by its login name, else by its uid in decimal.
std::optional<Account> find_account(std::string_view text);

// Gives `folder` and everything below it to `uid`:`gid`, the folders with mode
// 0700 and every other file without group and other rights. Links inside are
// changed themselves and never followed, so that nothing outside the folder
// changes hands. The failure text is "<path>: <system message>".
expected<void, PlatformError> give_folder(const std::filesystem::path& folder, uid_t uid, gid_t gid);

}  // namespace korvan::platform
