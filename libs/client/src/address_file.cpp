/*
 * Keeps a text file of address and value pairs, one per line, with a copy of its entries in
 * memory. Opening reads the file once and lookups use the copy; a change goes through update(),
 * which locks, reads the file again, applies the change and writes the whole list back. A change
 * that meets a file it cannot read fails without writing.
 */
#include "korvan/client/address_file.hpp"

#include <cerrno>
#include <system_error>

#include "korvan/base/files.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"

namespace korvan::client {
namespace {

struct Read {
  std::vector<AddressEntry> entries;
  std::optional<files::Error> damaged;
  std::optional<std::filesystem::path> kept;  // the ".bad" copy standing in for a missing pin file
};

std::filesystem::path bad_copy(const std::filesystem::path& path) {
  auto p = path;
  p += ".bad";
  return p;
}

// A missing file is an empty list, not damage, unless `pins` is set and a ".bad" copy exists. Text
// that is not valid UTF-8 is damaged as a whole: no entry is taken from it.
Read read_entries(const std::filesystem::path& path, bool pins) {
  auto text = files::read_file(path);
  if (!text) {
    if (text.error().kind != files::Error::Kind::missing) return {{}, text.error(), {}};
    // The pins of a damaged file are lost only once its copy is gone too.
    std::error_code ec;
    if (pins && std::filesystem::exists(bad_copy(path), ec)) return {{}, text.error(), bad_copy(path)};
    return {};
  }
  if (!valid_utf8(*text)) return {{}, files::Error{files::Error::Kind::other, path, EILSEQ}, {}};
  return {parse_address_lines(*text), std::nullopt, std::nullopt};
}

// The lock has a file of its own because the atomic write replaces the data file, and a lock on
// that would stay with the old one.
std::filesystem::path lock_path(const std::filesystem::path& path) {
  auto p = path;
  p += ".lock";
  return p;
}

}  // namespace

std::vector<AddressEntry> parse_address_lines(std::string_view text) {
  std::vector<AddressEntry> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    const auto blank = line.find(' ');
    // The first space ends the address: "a  b c" gives address "a" and value "b c". A line without
    // a space is skipped, so an address must hold no space and a value must not be empty to
    // survive a round trip through format_address_lines().
    if (blank == std::string_view::npos) continue;
    auto value = trim_white_space(line.substr(blank + 1));
    out.push_back({std::string(line.substr(0, blank)), std::string(value)});
  }
  return out;
}

std::string format_address_lines(const std::vector<AddressEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.address;
    out += ' ';
    out += e.value;
    out += '\n';
  }
  return out;
}

AddressFile AddressFile::known_servers(const std::filesystem::path& folder) {
  return open(folder / kKnownServersFile, true);
}
AddressFile AddressFile::direct_links(const std::filesystem::path& folder) { return load(folder / kDirectLinksFile); }

AddressFile AddressFile::load(const std::filesystem::path& path) { return open(path, false); }

AddressFile AddressFile::open(const std::filesystem::path& path, bool pins) {
  AddressFile f(path, pins);
  auto r = read_entries(path, pins);
  f.entries_ = std::move(r.entries);
  if (r.damaged) f.damaged_ = r.kept ? *r.kept : path;
  return f;
}

std::optional<std::string> AddressFile::find(std::string_view address) const {
  for (const auto& e : entries_)
    if (e.address == address) return e.value;
  return std::nullopt;
}

template <class Change>
expected<void, Error> AddressFile::update(Change&& change) {
  if (auto d = files::private_dir(path_.parent_path()); !d) return unexpected(Error::io(d.error()));
  auto lock = files::Lock::acquire(lock_path(path_));
  if (!lock) return unexpected(Error::io(lock.error()));
  // Reading again under the lock picks up what another process wrote since this object last read
  // the file; changing the old copy would undo it.
  auto now = read_entries(path_, pins_);
  if (now.kept) {
    damaged_ = now.kept;
    return unexpected(Error::unreadable(*now.damaged, now.kept->string()));
  }
  if (now.damaged) {
    auto kept = files::keep_bad(path_);
    damaged_ = kept ? *kept : path_;
    return unexpected(Error::unreadable(*now.damaged, kept ? kept->string() : std::string()));
  }
  entries_ = std::move(now.entries);
  // False means the change altered nothing, so the file is not rewritten.
  if (!change(entries_)) return {};
  if (auto w = files::write_atomic(path_, format_address_lines(entries_)); !w) return unexpected(Error::io(w.error()));
  return {};
}

expected<void, Error> AddressFile::set(std::string_view address, std::string_view value) {
  return update([&](std::vector<AddressEntry>& entries) {
    // Erasing every entry of this address also clears duplicates; otherwise find(), which returns
    // the first match, would still give the old value.
    std::erase_if(entries, [&](const AddressEntry& e) { return e.address == address; });
    entries.push_back({std::string(address), std::string(value)});
    return true;
  });
}

expected<void, Error> AddressFile::remove(std::string_view address) {
  return update([&](std::vector<AddressEntry>& entries) {
    return std::erase_if(entries, [&](const AddressEntry& e) { return e.address == address; }) > 0;
  });
}

}  // namespace korvan::client
