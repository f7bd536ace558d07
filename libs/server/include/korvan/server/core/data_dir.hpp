#pragma once
// The lock on a server's data folder (the folders themselves are the
// platform's), its identity in the key store, admin.key, and two
// small network helpers used at start.
#include <filesystem>
#include <optional>
#include <string>

#include "korvan/base/expected.hpp"
#include "korvan/base/files.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/platform/folders.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/core/password.hpp"

namespace korvan::paths {
// What the holder of a data folder's lock says of its admin API, for a
// console that finds none: it is on its way (the server is starting), this
// run has none, or the server is the one the desktop program hosts, which
// never has one.
enum class AdminApi { coming, off, hosted };

// Held for a server's whole run, so that a second server cannot share the
// folder (its black-box chain would fork); the text names the folder.
expected<files::Lock, server::Error> lock_data_dir(const std::filesystem::path& folder,
                                                   AdminApi api = AdminApi::coming);

// What the lock file of `folder` says; meaningful only while it is held.
AdminApi admin_api_of(const std::filesystem::path& folder);

// The data folder of the server on this PC: `chosen` when given, else the
// service's folder when it holds admin.key, else the folder of a server run by
// hand. The service itself is not asked: an installed service that never
// started has no key to call it with.
std::filesystem::path this_pc_server_dir(const std::optional<std::filesystem::path>& chosen,
                                         const std::filesystem::path& service_dir = service_data_dir(),
                                         const std::filesystem::path& own_dir = server_data_dir());
// The same as the desktop program sees it: $KORVAN_DATA_DIR/server when set.
std::filesystem::path this_pc_server_dir();
}  // namespace korvan::paths

namespace korvan::identity {
expected<Identity, server::Error> load_or_create_server_key(const std::filesystem::path& folder);
// Replaces the stored server identity with this 32-byte secret; the next
// start uses it. The failure is the key store's own.
expected<void, server::Error> store_server_seed(const std::filesystem::path& folder, ByteSpan seed);
std::optional<Identity> load_server_key(const std::filesystem::path& folder);
}  // namespace korvan::identity

namespace korvan::admin_key {
expected<std::string, server::Error> load_or_create(const std::filesystem::path& folder);
// For the console: the texts are meant for a person.
expected<std::string, server::Error> read(const std::filesystem::path& folder);
}  // namespace korvan::admin_key

namespace korvan::net {
// This PC's IPv4 address on the LAN, chosen by the routing table; nothing is sent.
std::optional<std::string> lan_address();
// The LAN discovery port given in KORVAN_LAN_PORT: a whole number 0 to 65535,
// read strictly; the text of a refusal names the variable.
expected<std::uint16_t, server::Error> lan_port_from(std::string_view text);
}  // namespace korvan::net
