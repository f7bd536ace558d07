#pragma once
// `update`: the updater of this PC steered through its files, or the
// update commands of a server elsewhere.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "admin_target.hpp"
#include "cli/parse.hpp"

namespace korvan::main {

// A new value of one automatic-update setting.
enum class Choice { off, on, keep };

struct UpdateSettings {
  bool auto_app = false;
  bool auto_server = false;
};

// The programs' side of the update protocol on this PC.
class UpdateOps {
 public:
  virtual ~UpdateOps() = default;
  // The update state for the running version.
  virtual expected<json::Value, std::string> read_update_state(std::string_view version) = 0;
  // The settings now stored, or the write's text.
  virtual expected<UpdateSettings, std::string> set_update_settings(Choice app, Choice server) = 0;
  // Whether the updater's task was started at once, or the text of a refusal.
  virtual expected<bool, std::string> request_update(bool force) = 0;
};

// The update folder of this machine (update::update_dir()).
std::unique_ptr<UpdateOps> machine_updater();

// Exactly "on".
bool is_on(std::string_view text);

// Four lines, without a final line end.
std::string update_status_text(const json::Value& state);

expected<void, std::string> run_update(const cli::Command& command, bool json, UpdateOps& ops, std::ostream& out);
expected<void, std::string> run_update_remote(const cli::Command& command, bool json, const AdminTarget& target,
                                              std::string_view address, std::ostream& out);

}  // namespace korvan::main
