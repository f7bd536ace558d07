#include "korvan/client/address_file.hpp"

#include <cerrno>

#include "korvan/base/files.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"

namespace korvan::client {
namespace {

struct Read {
  std::vector<AddressEntry> entries;
  std::optional<files::Error> damaged;
};

Read read_entries(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) {
    if (text.error().kind == files::Error::Kind::missing) return {};
    return {{}, text.error()};
  }
  if (!valid_utf8(*text)) return {{}, files::Error{files::Error::Kind::other, path, EILSEQ}};
  return {parse_address_lines(*text), std::nullopt};
}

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

AddressFile AddressFile::known_servers(const std::filesystem::path& folder) { return load(folder / kKnownServersFile); }
AddressFile AddressFile::direct_links(const std::filesystem::path& folder) { return load(folder / kDirectLinksFile); }

AddressFile AddressFile::load(const std::filesystem::path& path) {
  AddressFile f(path);
  auto r = read_entries(path);
  f.entries_ = std::move(r.entries);
  f.damaged_ = std::move(r.damaged);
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
  auto now = read_entries(path_);
  if (now.damaged) {
    damaged_ = now.damaged;
    auto kept = files::keep_bad(path_);
    return unexpected(Error::unreadable(*now.damaged, kept ? kept->string() : std::string()));
  }
  entries_ = std::move(now.entries);
  if (!change(entries_)) return {};
  if (auto w = files::write_atomic(path_, format_address_lines(entries_)); !w) return unexpected(Error::io(w.error()));
  return {};
}

expected<void, Error> AddressFile::set(std::string_view address, std::string_view value) {
  return update([&](std::vector<AddressEntry>& entries) {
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
