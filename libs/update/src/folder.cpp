// The update folder's records and the run lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  return unexpected(c.about(v, json::unknown_variant(word, std::span(kStateWords).subspan(1))));
}

json::Value to_value(RunState s, json::Layout) { return json::Value(state_text(s)); }

fs::path machine_dir() {
  const char* env = std::getenv("KORVAN_MACHINE_DIR");
  return env ? fs::path(env) : fs::path(kMachineDir);
}

fs::path update_dir() { return machine_dir() / "update"; }
fs::path updates_dir() { return machine_dir() / "updates"; }

namespace detail {

std::optional<std::string> read_record_text(const fs::path& folder, std::string_view name, Writer writer) {
  // The owner is judged on the file that is read: a name swapped meanwhile
  // changes nothing.
  const files::Fd f(::open((folder / name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (writer == Writer::updater && st.st_uid != 0 && st.st_uid != ::geteuid()) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // One byte past the limit is enough to refuse it.
    if (out.size() > kRecordLimit) return out;
  }
}

expected<void, Error> write_record_text(const fs::path& folder, std::string_view name, const std::string& text) {
  std::error_code ec;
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

std::optional<Settings> read_update_settings(const fs::path& folder, std::string_view name) {
  return read_json<Settings>(folder, name);
}

std::optional<Request> read_request(const fs::path& folder) { return read_json<Request>(folder, file::request); }

bool request_pending(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / file::request).c_str(), &st) == 0;
}

std::optional<Request> take_request(const fs::path& folder) {
  auto r = read_request(folder);
  // Unlinking removes a planted link itself, never what it points to.
  (void)::unlink((folder / file::request).c_str());
  return r;
}

expected<void, Error> write_request(const fs::path& folder, bool force, const Clock& clock) {
  return write_json(folder, file::request, Request{force, clock.unix_seconds()});
}

expected<void, Error> write_request(const fs::path& folder, bool force) {
  return write_request(folder, force, *system_clock());
}

expected<void, Error> requeue_request(const fs::path& folder, bool force, const Clock& clock) {
  const auto old = read_request(folder);
  return write_json(folder, file::request, Request{force || (old && old->force), clock.unix_seconds()});
}

expected<void, Error> requeue_request(const fs::path& folder, bool force) {
  return requeue_request(folder, force, *system_clock());
}

Status read_status(const fs::path& folder) {
  return read_json<Status>(folder, file::status, Writer::updater).value_or(Status{});
}

expected<void, Error> write_status(const fs::path& folder, const Status& status) {
  return write_json(folder, file::status, status);
}

bool in_call(const fs::path& folder, const Clock& clock) {
  const auto mark = read_json<InCall>(folder, file::in_call);
  if (!mark) return false;
  const std::uint64_t now = clock.unix_seconds();
  if (mark->at > now) return mark->at - now <= kInCallSeconds;
  return now - mark->at < kInCallSeconds;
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
    const bool busy = lock.error().kind == files::Error::Kind::busy;
    return unexpected(Error{busy ? Error::Kind::busy : Error::Kind::io, os_text(lock.error().code)});
  }
  return std::move(*lock);
}

}  // namespace korvan::update
