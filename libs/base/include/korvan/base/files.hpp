#pragma once
// Whole-file reads, atomic rewrites, private folders and file locks.
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"

namespace korvan::files {

struct Error {
  enum class Kind : std::uint8_t {
    missing,    // the file or a folder on its path does not exist
    no_access,  // the system refused access
    busy,       // a lock is held by someone else
    other,
  };
  Kind kind = Kind::other;
  std::filesystem::path path;
  int code = 0;  // errno
  // "<path>: <system message>"
  std::string text() const;
};

// An open file descriptor, closed on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

// Files made by root take no owner from their folder: run as root, the file
// open as `fd`, just made in `folder`, goes to the folder's owner and group
// when that is another account (the service's folder, given to its owner),
// so that the account can still use everything in its folder. The helpers
// here do it for the files they make.
void adopt_folder_owner(int fd, const std::filesystem::path& folder);

// How a file is opened. `no_links` is for folders that other accounts may
// write: a link at the last name is refused (ELOOP) and so is anything but a
// regular file (EINVAL), found without waiting on a FIFO or a device.
enum class Open : std::uint8_t { follow, no_links };

// The file's bytes; a file longer than `limit` fails with EFBIG once limit + 1
// bytes are read, so nothing larger is held.
expected<std::string, Error> read_file(const std::filesystem::path& path, Open open = Open::follow,
                                       std::size_t limit = SIZE_MAX);

// Writes `data` to a fresh temporary beside `path` (created with `mode`),
// flushes it, renames it onto `path` and flushes the folder. The old file
// stays whole on any failure; concurrent writers each leave one whole version.
expected<void, Error> write_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// When `file_name` is a temporary that write_atomic left behind (a writer was
// killed), the name of the file it was meant to replace.
std::optional<std::string_view> temporary_target(std::string_view file_name);

// Removes the temporaries in `folder` whose target `ours` claims. Only for a
// caller that holds the lock under which those files are written, so that no
// live writer loses its temporary.
void remove_stale_temporaries(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours);

// Creates the folder and its missing parents, each new one with mode 0700,
// and sets the folder itself to 0700.
expected<void, Error> private_dir(const std::filesystem::path& folder);

// Keeps a file that cannot be used as "<name>.bad" beside it (an older copy
// is replaced), so that what is written next does not destroy it.
// Gives the new path.
expected<std::filesystem::path, Error> keep_bad(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file, created 0600 when
// missing, held until the object goes.
class Lock {
 public:
  // Waits for the lock.
  static expected<Lock, Error> acquire(const std::filesystem::path& path, Open open = Open::follow);
  // Fails with Kind::busy at once when someone else holds it.
  static expected<Lock, Error> try_acquire(const std::filesystem::path& path, Open open = Open::follow);

  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  explicit Lock(int fd) : fd_(fd) {}
  static expected<Lock, Error> take(const std::filesystem::path& path, bool wait, Open open);
  int fd_ = -1;
};

}  // namespace korvan::files
