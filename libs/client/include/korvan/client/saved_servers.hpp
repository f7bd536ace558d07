#pragma once
// The servers this PC administers remotely, "bossroom-servers.json" in the
// client data folder, each with the server key pinned at first contact; and
// this PC's name and identity for the administration login. The Boss Room
// and korvan-server --remote share the file: every change is one
// read-modify-write under a lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/client/remote.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::remote {

inline constexpr std::string_view kSavedServersFile = "bossroom-servers.json";
inline constexpr std::string_view kDefaultName = "Boss Room";
inline constexpr std::uint16_t kDefaultPort = 33700;

struct Saved {
  std::string address;  // as typed, compared in normalized form
  std::string fingerprint;
  std::string name;
  bool operator==(const Saved&) const = default;
};

struct SavedServers {
  std::vector<Saved> list;
  // The file exists but does not read as the list: nothing is pinned until
  // it is repaired or removed.
  bool damaged = false;
  // Where the damaged file was copied; empty when it could not be.
  std::filesystem::path copy;
  // What to tell the person about a damaged file; empty otherwise.
  std::string notice() const;
};

// The exact bytes of the file for a list.
std::string format_saved_servers(const std::vector<Saved>& list);
// The list, or nothing when the text is not in the format.
std::optional<std::vector<Saved>> parse_saved_servers(std::string_view text);

// Never fails; a damaged file is copied to "bossroom-servers.json.bad".
SavedServers load_saved_servers(const std::filesystem::path& folder);
// Writes the whole list under the lock; refuses with "{path} is damaged"
// while the file there does not read, and otherwise with the system's text.
expected<void, RemoteError> save_saved_servers(const std::filesystem::path& folder, const std::vector<Saved>& list);
// Under the lock: reads the file again, replaces the first entry that
// denotes the same server (else appends) and writes it.
expected<void, RemoteError> remember_server(const std::filesystem::path& folder, const Saved& entry);
// Under the lock: removes every entry that denotes the same server.
expected<void, RemoteError> remove_saved_servers(const std::filesystem::path& folder, std::string_view address);

// Lower-case, trimmed, with the default port; bare IPv6 addresses get brackets.
std::string normalize_address(std::string_view address);
// Whether two typed addresses name one server: equal normalized forms.
bool same_address(std::string_view a, std::string_view b);
// The first address the system's resolver gives for the normalized form;
// the failure names the address as typed.
expected<asio::ip::udp::endpoint, RemoteError> resolve_address(std::string_view address);
// The "name" of instellingen.json when it is not blank, else "Boss Room".
std::string desktop_name(const std::filesystem::path& folder);
// The key-store entry "identity" of the folder, or RemoteError::NoIdentity.
expected<identity::Identity, RemoteError> load_desktop_identity(const std::filesystem::path& folder);

}  // namespace korvan::remote
