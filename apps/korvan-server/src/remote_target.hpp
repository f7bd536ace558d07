#pragma once
// --remote: a server elsewhere, reached over a Final Boss's encrypted
// connection with this PC's identity from the desktop program's folder, its
// key pinned on first contact in bossroom-servers.json.
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "admin_target.hpp"
#include "korvan/client/remote.hpp"

namespace korvan::main {

struct RemoteSetup {
  // The desktop program's data folder on this PC.
  std::filesystem::path folder;
  // Where the first-contact notice goes.
  std::ostream* notices = nullptr;
  remote::Limits limits;
};

// The client data folder and standard error.
RemoteSetup default_remote_setup();

// Opens and logs in the connection for one run; the text of a failure is
// final. Nothing is written unless the server is new or --fingerprint took
// on a new key.
expected<remote::RemoteConnection, std::string> run_remote(std::string_view address,
                                                           const std::optional<std::string>& fingerprint,
                                                           const RemoteSetup& setup);

// Commands over the connection; a RemoteError becomes its text.
AdminTarget remote_target(std::shared_ptr<remote::RemoteConnection> connection);

}  // namespace korvan::main
