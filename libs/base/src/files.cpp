/*
 * Reads whole files, replaces them in one step, creates private folders, sets files aside and
 * takes exclusive file locks, using POSIX calls. Failures come back as an Error holding the path
 * and the errno value. A replacement is first written to a temporary file beside its target, whose
 * name follows a fixed pattern that the clean-up of leftovers recognises. When running as root,
 * what is created here is given to the owner of the folder it lies in.
 */
#include "korvan/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvan::files {

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

namespace {

constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::size_t kTmpTag = 16;  // hex digits between the target's name and ".tmp"

// The caller passes errno in at once, before another call can change it. EWOULDBLOCK is what
// flock() reports when someone else holds the lock.
unexpected<Error> fail(const std::filesystem::path& p, int err) {
  Error::Kind kind = Error::Kind::other;
  if (err == ENOENT) kind = Error::Kind::missing;
  else if (err == EACCES || err == EPERM) kind = Error::Kind::no_access;
  else if (err == EWOULDBLOCK) kind = Error::Kind::busy;
  return unexpected(Error{kind, p, err});
}

// Lower-case digits matter, as temporary_target() accepts no others.
std::string random_tag() {
  std::uint8_t b[kTmpTag / 2];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof b) {
    // No random source: the process id and a counter still keep writers apart.
    static std::uint32_t counter = 0;
    std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) | ++counter;
    // Both sides are 8 bytes. A larger kTmpTag would make this read past the end of v.
    std::memcpy(b, &v, sizeof b);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write of zero bytes sets no errno, and the caller reports whatever errno holds.
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a rename in the folder last through a crash. Failure is ignored, since the rename itself
// has already happened. An empty path, the parent of a bare file name, means the current folder.
void sync_folder(const std::filesystem::path& dir) {
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

std::string Error::text() const { return path.string() + ": " + std::strerror(code); }

void adopt_folder_owner(int fd, const std::filesystem::path& folder) {
  // Only root may give files away. A file that root creates in a user's folder thus stays usable
  // by that user.
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || st.st_uid == 0) return;
  (void)::fchown(fd, st.st_uid, st.st_gid);
}

namespace {

// Opens `path` as `open` asks; for no_links only a regular file that is no link.
int open_as(const std::filesystem::path& path, int flags, Open open, mode_t mode = 0) {
  if (open == Open::follow) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // hanging on a pipe that has no writer.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    // close() may change errno, which the callers read next.
    errno = err;
    return -1;
  }
  // Back to blocking reads for what is known to be a plain file.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

expected<std::string, Error> read_file(const std::filesystem::path& path, Open open, std::size_t limit) {
  Fd f(open_as(path, O_RDONLY, open));
  if (f.fd < 0) return fail(path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads at most one byte beyond the limit, enough to notice a file that is too large. With a
    // limit of 10 and 10 bytes read, room is 1: another byte means EFBIG, end of file means
    // success. SIZE_MAX stands for no limit, as adding 1 to it would wrap to 0.
    const std::size_t room = limit == SIZE_MAX ? sizeof buf : std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(f.fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return fail(path, EFBIG);
  }
  return out;
}

// The order is what protects the old content: write, fsync, close, and only then rename, so the
// target's name never points to half-written data. The temporary lies in the same folder because
// rename() cannot cross file systems.
expected<void, Error> write_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = path;
    tmp += "." + random_tag() + std::string(kTmpSuffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // O_EXCL never opens an existing file; a name already taken leads to a new tag, for nine
    // attempts at most.
    if (fd < 0 && (errno != EEXIST || attempt == 8)) return fail(tmp, errno);
  }
  Fd f(fd);
  adopt_folder_owner(f.fd, path.parent_path());
  auto drop = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(tmp, err);
  };
  if (!write_all(f.fd, data)) return drop(errno);
  if (::fsync(f.fd) != 0) return drop(errno);
  // Given up before the explicit close, whose result is needed, so that the destructor does not
  // close the number a second time.
  f.fd = -1;
  if (::close(fd) != 0) return drop(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(path, err);
  }
  sync_folder(path.parent_path());
  return {};
}

// Gives "a" for "a.0123456789abcdef.tmp" and nullopt for names of another shape. The result points
// into the argument and lives no longer than it.
std::optional<std::string_view> temporary_target(std::string_view name) {
  if (!name.ends_with(kTmpSuffix)) return std::nullopt;
  name.remove_suffix(kTmpSuffix.size());
  if (name.size() < kTmpTag + 2) return std::nullopt;  // at least one byte of name and the dot
  for (char c : name.substr(name.size() - kTmpTag))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  name.remove_suffix(kTmpTag);
  if (name.back() != '.') return std::nullopt;
  name.remove_suffix(1);
  return name;
}

// A temporary that is still being written looks just like a leftover, so no writer of the names
// that `ours` accepts may be at work.
void remove_stale_temporaries(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    auto target = temporary_target(e->d_name);
    if (target && ours(*target)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

expected<void, Error> private_dir(const std::filesystem::path& folder) {
  std::filesystem::path built;
  // Creates the missing folders from the top down with mode 0700. Parents that already exist keep
  // their mode; only the last folder is forced to 0700 below.
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      Fd made(::open(built.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.fd >= 0) adopt_folder_owner(made.fd, built.parent_path());
    } else if (errno != EEXIST) {
      return fail(built, errno);
    }
  }
  // EEXIST also comes back when the name belongs to a plain file, so the type is checked here.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(folder, errno);
  if (!S_ISDIR(st.st_mode)) return fail(folder, ENOTDIR);
  if (::chmod(folder.c_str(), 0700) != 0) return fail(folder, errno);
  return {};
}

expected<std::filesystem::path, Error> keep_bad(const std::filesystem::path& path) {
  auto bad = path;
  bad += ".bad";
  // rename() replaces an earlier ".bad" file, so only the newest is kept.
  if (::rename(path.c_str(), bad.c_str()) != 0) return fail(path, errno);
  sync_folder(path.parent_path());
  return bad;
}

expected<Lock, Error> Lock::take(const std::filesystem::path& path, bool wait, Open open) {
  int fd = open_as(path, O_RDWR | O_CREAT, open, 0600);
  if (fd < 0) return fail(path, errno);
  adopt_folder_owner(fd, path.parent_path());
  // Owns the descriptor from here on, so a failed flock() closes it.
  Lock lock(fd);
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return fail(path, errno);
  }
  return lock;
}

expected<Lock, Error> Lock::acquire(const std::filesystem::path& path, Open open) { return take(path, true, open); }
expected<Lock, Error> Lock::try_acquire(const std::filesystem::path& path, Open open) {
  return take(path, false, open);
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    // Closing releases the lock held until now, before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvan::files
