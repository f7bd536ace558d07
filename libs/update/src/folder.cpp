// The update folder's records and the run lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "korvan/update/folder.hpp"

namespace korvan::update {

namespace fs = std::filesystem;

std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

namespace {

constexpr const char* kMachineDir = "/var/lib/korvan";

Error io_error(int code) { return Error{Error::Kind::io, os_text(code)}; }

// By RunState, in its order.
constexpr std::string_view kStateWords[] = {
    "",         "checking", "offline",       "bad_answer", "no_source", "up_to_date", "available",
    "waiting",  "downloading", "bad_file",   "verified",   "bad_signature", "announced", "closing",
    "app_open", "installing", "done",        "failed",
};
// A state inserted before `failed` without its word stops the build here, because state_text
// indexes the table with no check of its own. Swapping two states keeps the size equal and passes,
// so the words have to be moved along by hand.
static_assert(std::size(kStateWords) == static_cast<std::size_t>(RunState::failed) + 1);

}  // namespace

std::string_view state_text(RunState s) { return kStateWords[static_cast<std::size_t>(s)]; }

json::Status read_into(json::Ctx& c, const json::Value& v, RunState& out) {
  std::string word;
  if (auto st = json::read_into(c, v, word); !st) return st;
  for (std::size_t i = 0; i < std::size(kStateWords); ++i)
    if (word == kStateWords[i]) {
      out = static_cast<RunState>(i);
      return {};
    }
  // The empty first word is accepted on input, yet it is left out of the expected words that the
  // error lists.
  return unexpected(c.about(v, json::unknown_variant(word, std::span(kStateWords).subspan(1))));
}

json::Value to_value(RunState s, json::Layout) { return json::Value(state_text(s)); }

// The environment is read at each call and the result is not kept, so every test can set a folder
// of its own.
fs::path machine_dir() {
  const char* env = std::getenv("KORVAN_MACHINE_DIR");
  return env ? fs::path(env) : fs::path(kMachineDir);
}

fs::path update_dir() { return machine_dir() / "update"; }
fs::path updates_dir() { return machine_dir() / "updates"; }

namespace {

bool updaters(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A user's folder name: the uid in decimal, nothing more, never root's.
std::optional<std::uint32_t> uid_named(std::string_view name) {
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
  // from_chars takes no sign for an unsigned type and stops at the first foreign character, hence
  // the check of the end. "12a" leaves a rest, "4294967296" is out of range, and "." or ".." holds
  // no number.
  if (ec != std::errc{} || end != name.data() + name.size() || uid == kRoot) return std::nullopt;
  // Writing the number back catches leading zeros: "007" reads as 7, and "7" is not the name. One
  // uid thus has one possible folder.
  if (std::to_string(uid) != name) return std::nullopt;
  return uid;
}

// A record file of `owner`'s opened at `dir`, or -1.
int open_record(int dir, std::string_view name, std::optional<uid_t> owner, struct stat& st) {
  const std::string n(name);
  // O_NOFOLLOW refuses a link under this name, and O_NONBLOCK keeps a FIFO put there from holding
  // the open until a writer comes.
  const int fd = ::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // Type and owner are taken from the open descriptor, so they belong to the file that will be
  // read even if the name changes meanwhile. On success the caller owns the descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (owner && st.st_uid != *owner)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> read_open(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // One byte past the limit is enough to refuse it.
    if (out.size() > kRecordLimit) return out;
  }
}

// The names of the entries of the folder open as `dir` (which stays open).
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> out;
  // fdopendir takes over the descriptor and closedir closes it, so a duplicate is handed in. Both
  // share one read position: a second listing through the same `dir` would begin where this one
  // ended.
  const int listing = ::dup(dir);
  if (listing < 0) return out;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return out;
  }
  while (const dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

int open_users(int top) {
  return ::openat(top, std::string(file::users).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The kernel sets the change time, and utimensat cannot choose it as it can the modification time,
// so a record cannot simply be dated ahead to win. Nanoseconds in a signed 64-bit number last
// until the year 2262.
std::int64_t changed_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace

// The sticky bit keeps one user from renaming or removing another's entry in a folder they can
// both write to. Because of lstat, a link in the place of the users folder counts as none, and the
// single shared record is used.
bool per_user(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / file::users).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
         updaters(st.st_uid);
}

expected<fs::path, Error> own_place(const fs::path& folder) {
  const uid_t me = ::geteuid();
  if (me == kRoot || !per_user(folder)) return folder;
  const fs::path place = folder / file::users / std::to_string(me);
  // EEXIST is the normal case after the first call and says nothing about who made the entry. The
  // lstat below decides that: it must be a real folder owned by this user, or nothing is written.
  if (::mkdir(place.c_str(), 0755) != 0 && errno != EEXIST) return unexpected(io_error(errno));
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0) return unexpected(io_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != me)
    return unexpected(Error{Error::Kind::io, place.string() + " is not this user's own folder"});
  return place;
}

// Frees uid names held by a plain file, a link or a folder of another owner, since own_place fails
// for that user as long as the name is taken. The new names begin with a dot, so uid_named passes
// over them next time. Failures are ignored.
void clear_taken_names(const fs::path& folder) {
  if (!per_user(folder)) return;
  const files::Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const files::Fd users(top.fd < 0 ? -1 : open_users(top.fd));
  if (users.fd < 0) return;
  for (const auto& name : names_in(users.fd)) {
    const auto uid = uid_named(name);
    struct stat st {};
    if (!uid || ::fstatat(users.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A rename moves the name only, whatever it is.
    if (!S_ISDIR(st.st_mode) || st.st_uid != *uid)
      (void)::renameat(users.fd, name.c_str(), users.fd, (".taken-" + std::to_string(st.st_ino)).c_str());
  }
}

namespace detail {

// The result has a fixed order: the top record, filed under kRoot, then the users by rising uid.
// take_request passes that order on in forced_by.
std::vector<WordText> read_word_texts(const fs::path& folder, std::string_view name, bool take) {
  std::vector<WordText> out;
  const bool users = per_user(folder);
  const files::Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0) return out;
  {
    // In an older installation's folder anyone may have written it.
    struct stat st {};
    const files::Fd f(open_record(top.fd, name, std::nullopt, st));
    if (f.fd >= 0 && (!users || updaters(st.st_uid)))
      if (auto text = read_open(f.fd)) out.push_back({kRoot, std::move(*text), changed_ns(st)});
    if (take) (void)::unlinkat(top.fd, std::string(name).c_str(), 0);
  }
  if (!users) return out;
  const files::Fd listing(open_users(top.fd));
  if (listing.fd < 0) return out;
  std::vector<std::pair<std::uint32_t, std::string>> folders;
  for (auto& entry : names_in(listing.fd))
    if (auto uid = uid_named(entry)) folders.emplace_back(*uid, std::move(entry));
  // A directory listing has no order to rely on. The pairs compare by number, so 999 comes before
  // 1000, which sorting the names as text would turn round.
  std::sort(folders.begin(), folders.end());
  for (const auto& [uid, entry] : folders) {
    // Entered by its descriptor: a folder renamed and replaced by a link
    // meanwhile is never followed.
    const files::Fd user(::openat(listing.fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A record counts for a uid when both the folder and, through open_record, the file in it
    // belong to that uid.
    if (user.fd < 0 || ::fstat(user.fd, &st) != 0 || st.st_uid != uid) continue;
    const files::Fd f(open_record(user.fd, name, uid, st));
    if (f.fd < 0) continue;
    if (auto text = read_open(f.fd)) out.push_back({uid, std::move(*text), changed_ns(st)});
    if (take) (void)::unlinkat(user.fd, std::string(name).c_str(), 0);
  }
  return out;
}

std::optional<std::string> read_record_text(const fs::path& folder, std::string_view name, Writer writer) {
  // The owner is judged on the file that is read: a name swapped meanwhile
  // changes nothing.
  struct stat st {};
  const files::Fd f(open_record(AT_FDCWD, (folder / name).string(), std::nullopt, st));
  if (f.fd < 0 || (writer == Writer::updater && !updaters(st.st_uid))) return std::nullopt;
  return read_open(f.fd);
}

expected<void, Error> write_record_text(const fs::path& folder, std::string_view name, const std::string& text) {
  std::error_code ec;
  // create_directories also returns false for a folder that already exists, so success is judged
  // by `ec`.
  fs::create_directories(folder, ec);
  if (ec) return unexpected(io_error(ec.value()));
  // A temporary of its own, made with O_EXCL: nothing planted beside the
  // record is opened, and the rename replaces a link instead of following it.
  auto written = files::write_atomic(folder / name, text);
  if (!written) return unexpected(io_error(written.error().code));
  return {};
}

}  // namespace detail

}  // namespace korvan::update

namespace json = korvan::json;
using korvan::update::InCall;
using korvan::update::Request;
using korvan::update::Settings;

// The record is built at the first call, once even if threads race for it, and so does not depend
// on the order in which static objects of different files are set up. The three records below
// follow the same pattern.
const json::Record<Settings>& json::record_of<Settings>::get() {
  static constexpr json::Field<Settings> fields[] = {
      json::field<&Settings::auto_app>("auto_app", json::Need::optional),
      json::field<&Settings::auto_server>("auto_server", json::Need::optional),
  };
  static const json::Record<Settings> rec{"Settings", fields};
  return rec;
}

const json::Record<Request>& json::record_of<Request>::get() {
  static constexpr json::Field<Request> fields[] = {
      json::field<&Request::force>("force", json::Need::optional),
      json::field<&Request::at>("at", json::Need::optional),
  };
  static const json::Record<Request> rec{"Request", fields};
  return rec;
}

const json::Record<korvan::update::Status>& json::record_of<korvan::update::Status>::get() {
  static constexpr json::Field<korvan::update::Status> fields[] = {
      json::field<&korvan::update::Status::state>("state", json::Need::optional),
      json::field<&korvan::update::Status::version>("version", json::Need::optional),
      json::field<&korvan::update::Status::detail>("detail", json::Need::optional),
      json::field<&korvan::update::Status::at>("at", json::Need::optional),
      json::field<&korvan::update::Status::last_check>("last_check", json::Need::optional),
      json::field<&korvan::update::Status::done>("done", json::Need::optional),
      json::field<&korvan::update::Status::total>("total", json::Need::optional),
  };
  static const json::Record<korvan::update::Status> rec{"korvan::update::Status", fields};
  return rec;
}

const json::Record<InCall>& json::record_of<InCall>::get() {
  static constexpr json::Field<InCall> fields[] = {
      json::field<&InCall::at>("at", json::Need::optional),
  };
  static const json::Record<InCall> rec{"InCall", fields};
  return rec;
}

namespace korvan::update {

// The record written last wins as a whole; nothing is merged member by member. If root's was
// written at 5 and those of uid 1000 and uid 1001 both at 7, the one of uid 1000 is returned.
std::optional<Settings> read_update_settings(const fs::path& folder, std::string_view name) {
  const auto words = read_words<Settings>(folder, name);
  // The first of equal times: root's before the users'.
  const auto last = std::max_element(words.begin(), words.end(),
                                     [](const auto& a, const auto& b) { return a.written < b.written; });
  if (last == words.end()) return std::nullopt;
  return last->record;
}

std::optional<Request> read_request(const fs::path& folder) {
  auto words = read_words<Request>(folder, file::request);
  // Root's record stands first when there is one, so the front is enough to look at. Requests of
  // other users give nullopt here.
  if (words.empty() || words.front().uid != kRoot) return std::nullopt;
  return words.front().record;
}

bool request_pending(const fs::path& folder) {
  // In a shared folder the mere entry counts, even a dangling link. With per-user places a record
  // must be readable and rightly owned, but in neither case is its text parsed.
  if (!per_user(folder)) {
    struct stat st {};
    return ::lstat((folder / file::request).c_str(), &st) == 0;
  }
  return !detail::read_word_texts(folder, file::request, false).empty();
}

bool Asked::root_forced() const { return std::find(forced_by.begin(), forced_by.end(), kRoot) != forced_by.end(); }

std::optional<Asked> take_request(const fs::path& folder) {
  // Unlinking removes a planted link itself, never what it points to.
  const auto texts = detail::read_word_texts(folder, file::request, true);
  std::optional<Asked> out;
  for (const auto& w : texts) {
    const auto r = parse_record<Request>(w.text);
    // The text has been removed from the folder by now, so a record that does not parse is dropped
    // for good.
    if (!r) continue;
    // Any record that parses makes a request, forced or not. Root's {force false, at 100} and uid
    // 1000's {force true, at 90} give at 100, force true and forced_by {1000}, so root_forced() is
    // false.
    if (!out) out.emplace();
    out->at = std::max(out->at, r->at);
    if (r->force) {
      out->force = true;
      out->forced_by.push_back(w.uid);
    }
  }
  return out;
}

expected<void, Error> write_request(const fs::path& folder, bool force, const Clock& clock) {
  const auto place = own_place(folder);
  if (!place) return unexpected(place.error());
  return write_json(*place, file::request, Request{force, clock.unix_seconds()});
}

expected<void, Error> write_request(const fs::path& folder, bool force) {
  return write_request(folder, force, *system_clock());
}

expected<void, Error> requeue_request(const fs::path& folder, bool force, const Clock& clock) {
  const auto place = own_place(folder);
  if (!place) return unexpected(place.error());
  // A force still waiting in this user's record survives: requeueing with force false over a
  // forced request writes a forced one with the present time.
  const auto old = read_json<Request>(*place, file::request);
  return write_json(*place, file::request, Request{force || (old && old->force), clock.unix_seconds()});
}

expected<void, Error> requeue_request(const fs::path& folder, bool force) {
  return requeue_request(folder, force, *system_clock());
}

Status read_status(const fs::path& folder) {
  return read_json<Status>(folder, file::status, Writer::updater).value_or(Status{});
}

// Goes to the folder itself and not to own_place, because read_status looks there.
expected<void, Error> write_status(const fs::path& folder, const Status& status) {
  return write_json(folder, file::status, status);
}

bool in_call(const fs::path& folder, const Clock& clock, std::span<const std::uint32_t> forced_by) {
  // A run forced by root disregards the marks altogether. One forced by a user skips that user's
  // own mark, while the marks of others still count.
  if (std::find(forced_by.begin(), forced_by.end(), kRoot) != forced_by.end()) return false;
  const std::uint64_t now = clock.unix_seconds();
  for (const auto& mark : read_words<InCall>(folder, file::in_call)) {
    if (std::find(forced_by.begin(), forced_by.end(), mark.uid) != forced_by.end()) continue;
    const auto at = mark.record.at;
    // Splitting the cases avoids an unsigned wrap: with now 1000 and a mark at 1010, now - at
    // would be 18446744073709551606. That mark is 10 seconds ahead and counts if 10 <=
    // kInCallSeconds; one dated further ahead is ignored.
    if (at > now ? at - now <= kInCallSeconds : now - at < kInCallSeconds) return true;
  }
  return false;
}

bool in_call(const fs::path& folder) { return in_call(folder, *system_clock()); }

expected<files::Lock, Error> lock_run(const fs::path& updates) {
  std::error_code ec;
  fs::create_directories(updates.parent_path(), ec);
  if (ec) return unexpected(io_error(ec.value()));
  auto made = files::private_dir(updates);
  if (!made) return unexpected(io_error(made.error().code));
  auto lock = files::Lock::try_acquire(updates / file::run_lock, files::Open::no_links);
  if (!lock) {
    // A lock held elsewhere keeps its own error kind, so the caller can tell a run in progress
    // from a failure of the file system.
    const bool busy = lock.error().kind == files::Error::Kind::busy;
    return unexpected(Error{busy ? Error::Kind::busy : Error::Kind::io, os_text(lock.error().code)});
  }
  return std::move(*lock);
}

}  // namespace korvan::update
