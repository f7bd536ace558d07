#pragma once
// The two small address files of the client data folder, one entry a line
// ("<address> <value>"): "known_servers.txt" maps a server address to the
// fingerprint pinned for it, "direct_links.txt" a server's short fingerprint
// to the direct link it handed out. The desktop and the console client share
// them, so every change re-reads the file under a lock and rewrites it whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/client/error.hpp"

namespace korvan::client {

inline constexpr std::string_view kKnownServersFile = "known_servers.txt";
inline constexpr std::string_view kDirectLinksFile = "direct_links.txt";

struct AddressEntry {
  std::string address;
  std::string value;
  bool operator==(const AddressEntry&) const = default;
};

// The lines of an address file; lines without a blank are skipped.
std::vector<AddressEntry> parse_address_lines(std::string_view text);
std::string format_address_lines(const std::vector<AddressEntry>& entries);

class AddressFile {
 public:
  static AddressFile known_servers(const std::filesystem::path& folder);
  static AddressFile direct_links(const std::filesystem::path& folder);
  // Never fails: a missing file is empty; one that exists but cannot be read
  // (no access, not UTF-8) is empty and `damaged()` names it.
  static AddressFile load(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<AddressEntry>& entries() const { return entries_; }
  // The file whose entries could not be read. For the pin file that is also
  // its ".bad" copy while no readable file has taken its place: the pins it
  // held are still unknown, so nothing new is written.
  const std::optional<std::filesystem::path>& damaged() const { return damaged_; }
  // The value of the first entry with exactly this address.
  std::optional<std::string> find(std::string_view address) const;

  // Replaces every entry of the address with one at the end. Under the lock
  // the file is read again, so that entries another program added meanwhile
  // stay. A file that cannot be read is kept as ".bad" and nothing is
  // written: pins are never silently rebuilt from nothing.
  expected<void, Error> set(std::string_view address, std::string_view value);
  // Deletes every entry of the address; writes only when there was one.
  expected<void, Error> remove(std::string_view address);

 private:
  AddressFile(std::filesystem::path path, bool pins) : path_(std::move(path)), pins_(pins) {}
  static AddressFile open(const std::filesystem::path& path, bool pins);
  template <class Change>
  expected<void, Error> update(Change&& change);

  std::filesystem::path path_;
  bool pins_ = false;
  std::vector<AddressEntry> entries_;
  std::optional<std::filesystem::path> damaged_;
};

}  // namespace korvan::client
