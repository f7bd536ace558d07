/*
 * Keeps a signed log in which each entry carries the hash of the one before, so that a line
 * changed, dropped or moved inside the chain is noticed. append builds, hashes and signs an entry,
 * writes it as one line of blackbox.jsonl and keeps the latest ones in memory. open reads that
 * file back to find the number and hash to continue from, without checking the chain. verify does
 * the checking, on the file or, without a folder, on the entries in memory.
 */
#include "korvan/server/diag/blackbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/utf8.hpp"

namespace korvan::blackbox {

// Hashes the label followed by the six fields. Their order and form are part of the format:
// changing either makes every stored entry fail its check.
crypto::Digest32 entry_hash(std::uint64_t n, std::uint64_t at_ms, std::string_view who, std::string_view action,
                            const json::Value& detail, std::string_view prev) {
  std::string data(kLabel);
  // Puts the length before each field as eight bytes, highest first, so "abc" becomes seven zero
  // bytes, a 3 and the letters. Without it, "ab" then "c" would hash the same as "a" then "bc".
  auto field = [&](std::string_view s) {
    std::uint64_t len = s.size();
    for (int i = 7; i >= 0; --i) data += static_cast<char>((len >> (i * 8)) & 0xff);
    data += s;
  };
  field(std::to_string(n));
  field(std::to_string(at_ms));
  field(who);
  field(action);
  // Sorted keys make the hash independent of the order in which the detail was filled.
  field(json::sorted(detail));
  field(prev);
  return crypto::sha256(as_bytes(data));
}

}  // namespace korvan::blackbox

namespace korvan::server {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// Lines split at LF, a CR before the LF removed.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A closing LF adds no empty line at the end, but empty lines in between are kept: "a\r\n\nb"
  // gives "a", "" and "b".
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    auto end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Keeps a torn tail in ".bad" and cuts it from the file.
void cut_torn_tail(const std::filesystem::path& path, std::string& text) {
  // append ends each line with LF, so a last line without one was not written completely.
  if (text.empty() || text.back() == '\n') return;
  auto lf = text.rfind('\n');
  // Counts the bytes up to and including the last LF: for "ab\ncd" that is 3, and "cd" is the torn
  // part. Without any LF the whole text is torn.
  std::size_t keep = lf == std::string::npos ? 0 : lf + 1;
  auto bad = path;
  bad += ".bad";
  std::ofstream out(bad, std::ios::binary | std::ios::trunc);
  out << std::string_view(text).substr(keep);
  // Closed before the check, because a failed write of buffered data may not show until then.
  out.close();
  if (!out) {
    SPDLOG_WARN("keeping the torn black-box line failed: {}", bad.string());
    return;  // leave the file as it is rather than lose the line
  }
  if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0) {
    SPDLOG_WARN("cutting the torn black-box line failed: {}", std::strerror(errno));
    return;
  }
  text.resize(keep);
}

}  // namespace

BlackBox BlackBox::open(const identity::Identity& id, const std::optional<std::filesystem::path>& folder,
                        std::shared_ptr<Clock> clock) {
  auto secret = id.secret();
  BlackBox box(identity::Identity::from_secret(secret), std::move(clock));
  // Without a folder the log lives in memory only and starts empty.
  if (!folder) return box;
  box.path_ = *folder / "blackbox.jsonl";
  auto text = read_whole(*box.path_);
  if (!text) return box;
  // Has to happen before anything is appended, or the next entry would be joined to the torn line.
  cut_torn_tail(*box.path_, *text);
  for (auto& line : split_lines(*text)) {
    if (!valid_utf8(line)) continue;  // left out like any other line that does not read
    auto e = records::Entry::from_json_slice(line);
    if (!e) continue;
    // The last readable line decides how the chain goes on: after entry 41 the next is 42, and its
    // prev is the hash of 41.
    box.next_n_ = e->n + 1;
    box.last_hash_ = e->hash;
    box.entries_.push_back(std::move(*e));
    if (box.entries_.size() > blackbox::kKeptInMemory) box.entries_.pop_front();
  }
  return box;
}

void BlackBox::append(std::string who, std::string action, json::Value detail) {
  records::Entry e;
  e.n = next_n_;
  e.at_ms = static_cast<std::uint64_t>(clock_->unix_ms());
  e.who = std::move(who);
  e.action = std::move(action);
  e.detail = std::move(detail);
  e.detail.sort_keys();
  e.prev = last_hash_;
  auto digest = blackbox::entry_hash(e.n, e.at_ms, e.who, e.action, e.detail, e.prev);
  e.hash = to_hex(digest);
  // The signature covers the digest, which in turn covers every field and the previous hash.
  e.sig = to_hex(identity::sign_labelled(identity_, blackbox::kLabel, digest));
  if (path_) {
    auto line = e.write_json() + "\n";
    int fd = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) files::adopt_folder_owner(fd, path_->parent_path());
    // A partial write counts as a failure too.
    bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Saved at once, since close may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) SPDLOG_WARN("writing the black box failed: {}", std::strerror(err));
  }
  last_hash_ = e.hash;
  ++next_n_;
  entries_.push_back(std::move(e));
  if (entries_.size() > blackbox::kKeptInMemory) entries_.pop_front();
}

// Returns the oldest matches first, out of those still in memory. To page, pass the last n
// received: after 40 with limit 10 gives 41 to 50 if all of them are held.
std::vector<records::Entry> BlackBox::list(std::uint64_t after, std::size_t limit) const {
  std::vector<records::Entry> out;
  for (auto& e : entries_) {
    if (out.size() >= limit) break;
    if (e.n > after) out.push_back(e);
  }
  return out;
}

VerifyResult BlackBox::check_lines(const std::vector<std::string>& lines) const {
  // The first entry has no predecessor and must name 64 zeros, the length of a SHA-256 in hex.
  std::string expected_prev(64, '0');
  std::uint64_t pos = 0;
  auto fail = [&](const char* why) { return VerifyResult{false, pos, pos, std::string(why)}; };
  auto key = identity::parse_public_key(identity_.public_key());
  for (auto& line : lines) {
    if (blank(line)) continue;
    // Blank lines are not counted, so pos is the number the entry must carry and also the position
    // reported on failure.
    ++pos;
    auto e = records::Entry::from_json_slice(line);
    if (!e) return fail("unreadable");
    if (e->n != pos) return fail("order");
    if (e->prev != expected_prev) return fail("chain");
    auto digest = blackbox::entry_hash(pos, e->at_ms, e->who, e->action, e->detail, e->prev);
    if (to_hex(digest) != e->hash) return fail("hash");
    // from_hex is tried on lower-case digits alone, which leaves each signature one accepted
    // spelling.
    bool lower = e->sig.find_first_not_of("0123456789abcdef") == std::string::npos;
    auto sig = lower ? from_hex(e->sig) : std::nullopt;
    if (!sig || sig->size() != 64 || !key || !identity::verify_labelled(*key, blackbox::kLabel, digest, *sig))
      return fail("signature");
    expected_prev = e->hash;
  }
  return VerifyResult{true, pos, std::nullopt, std::nullopt};
}

VerifyResult BlackBox::verify() const {
  if (!path_) {
    std::vector<std::string> lines;
    for (auto& e : entries_) lines.push_back(e.write_json());
    return check_lines(lines);
  }
  auto text = read_whole(*path_);
  if (!text || !valid_utf8(*text)) {
    // If no entry has been made yet, a file that cannot be read is no error: the log is valid with
    // 0 entries.
    if (next_n_ == 1) return VerifyResult{true, 0, std::nullopt, std::nullopt};
    return VerifyResult{false, 0, 1, std::string("unreadable")};
  }
  return check_lines(split_lines(*text));
}

}  // namespace korvan::server
