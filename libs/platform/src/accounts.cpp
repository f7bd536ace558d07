#include "korvan/platform/accounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace korvan::platform {
namespace {

template <class Lookup>
std::optional<Account> look_up(Lookup lookup) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int err = lookup(&entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return Account{found->pw_name, found->pw_uid, found->pw_gid};
  }
}

unexpected<PlatformError> fail(const std::filesystem::path& p, int err) {
  return unexpected(PlatformError::service(p.string() + ": " + std::strerror(err)));
}

// `dir` is open on the folder at `path`; takes it over, then its entries.
expected<void, PlatformError> give_open_folder(int dir, const std::filesystem::path& path, uid_t uid, gid_t gid) {
  if (::fchown(dir, uid, gid) != 0) return fail(path, errno);
  if (::fchmod(dir, 0700) != 0) return fail(path, errno);
  int listing = ::dup(dir);
  if (listing < 0) return fail(path, errno);
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    int err = errno;
    ::close(listing);
    return fail(path, err);
  }
  std::vector<std::string> names;
  for (errno = 0; dirent* e = ::readdir(d); errno = 0) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return fail(path, read_err);

  for (const auto& name : names) {
    auto child = path / name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return fail(child, errno);
    }
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      // Opened without following, then checked again, so a swap for a link
      // between the look and the change is refused.
      int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
      int fd = ::openat(dir, name.c_str(), flags);
      if (fd < 0) return fail(child, errno);
      struct stat now {};
      expected<void, PlatformError> done;
      if (::fstat(fd, &now) != 0) {
        done = fail(child, errno);
      } else if (S_ISDIR(now.st_mode)) {
        done = give_open_folder(fd, child, uid, gid);
      } else if (S_ISREG(now.st_mode)) {
        if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, now.st_mode & 0700) != 0) done = fail(child, errno);
      }
      ::close(fd);
      if (!done) return done;
    } else if (::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
      return fail(child, errno);
    }
  }
  return {};
}

}  // namespace

std::optional<Account> find_account(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string name(text);
  if (auto by_name = look_up([&](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwnam_r(name.c_str(), e, b, n, r);
      }))
    return by_name;
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '+' ||
      uid == static_cast<std::uint32_t>(-1))
    return std::nullopt;
  return look_up([&](passwd* e, char* b, std::size_t n, passwd** r) {
    return ::getpwuid_r(static_cast<uid_t>(uid), e, b, n, r);
  });
}

expected<void, PlatformError> give_folder(const std::filesystem::path& folder, uid_t uid, gid_t gid) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(folder, errno);
  auto done = give_open_folder(dir, folder, uid, gid);
  ::close(dir);
  return done;
}

}  // namespace korvan::platform
