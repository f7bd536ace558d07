#pragma once
// Where every program keeps its files. One root per user holds the client
// folder and the server folders, so that the desktop program, korvan-cli and
// korvan-server --remote find the same identity. Paths only: nothing is created.
#include <filesystem>
#include <optional>

namespace korvan::paths {

// $XDG_DATA_HOME/korvan (an absolute XDG_DATA_HOME only, as XDG asks), else
// $HOME/.local/share/korvan; none without either.
std::optional<std::filesystem::path> user_root();

// The client's folder: $KORVAN_DATA_DIR/client (set counts, even empty), else
// the user root's "client", else "korvan-client".
std::filesystem::path client_data_dir();

// A standalone server's per-user folder: the user root's "server", else
// "korvan-data". KORVAN_DATA_DIR is not read: such a server takes --data-dir.
std::filesystem::path server_data_dir();

// The folder of a server the desktop program hosts: $KORVAN_DATA_DIR/server,
// else server_data_dir().
std::filesystem::path hosted_server_dir();

// The machine-wide folder of the systemd service.
std::filesystem::path service_data_dir();

}  // namespace korvan::paths
