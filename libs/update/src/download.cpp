// The feed request and the installer download with its checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "korvan/base/encoding.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/update/download.hpp"

namespace korvan::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "too large";

// Only three kinds leave here: too_large with this file's fixed text, stopped, and transport for
// everything else. Callers branch on the kind, as download_installer does when it tells an
// overlong package from a network failure.
Error transport(const http::Error& e) {
  if (e.kind == http::Error::Kind::too_large) return Error{Error::Kind::too_large, std::string(kTooLarge)};
  return Error{e.kind == http::Error::Kind::stopped ? Error::Kind::stopped : Error::Kind::transport, e.text()};
}

std::string http_status(std::uint16_t status) { return "HTTP " + std::to_string(status); }

// A body collected in memory (the feed, the signature), under its limit.
expected<std::pair<std::uint16_t, Bytes>, Error> get_whole(std::string_view agent, std::string_view path,
                                                           std::size_t limit, std::chrono::milliseconds timeout,
                                                           const Seams& seams) {
  // Every piece is appended, whatever the HTTP status turns out to be, so the caller must look at
  // the status before it reads the body as a feed or a signature.
  Bytes body;
  auto status = http_get(agent, update_host(), path, limit, timeout,
                         [&](ByteSpan piece) -> expected<void, Error> {
                           body.insert(body.end(), piece.begin(), piece.end());
                           return {};
                         },
                         seams.http, seams.budget);
  if (!status) return unexpected(status.error());
  return std::pair{*status, std::move(body)};
}

// The installer file, made afresh: an old one is removed first, and nothing
// that stands at its name is followed.
expected<int, Error> create_installer(const fs::path& path) {
  // A missing old file is the normal case, so ENOENT passes; any other failure ends the download
  // before a request is sent.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(Error{Error::Kind::io, os_text(errno)});
  // O_EXCL makes the open fail if something takes the name again after the unlink, and mode 0600
  // keeps other users from the package while it is still unchecked.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(Error{Error::Kind::io, os_text(errno)});
  return fd;
}

// Stores the whole piece even when the system takes only part of it: if 4 of 10 bytes are written,
// the next round offers the 6 bytes from offset 4. An empty piece succeeds without a write.
expected<void, Error> write_whole(const Seams& seams, int fd, ByteSpan data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const long n = seams.write ? seams.write(fd, data.data() + off, data.size() - off)
                               : static_cast<long>(::write(fd, data.data() + off, data.size() - off));
    if (n < 0) {
      // A signal came before anything was written; off has not moved, so the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return unexpected(Error{Error::Kind::io, os_text(errno)});
    }
    // Without this a writer that keeps returning 0 would loop forever.
    if (n == 0) return unexpected(Error{Error::Kind::io, "failed to write whole buffer"});
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::chrono::milliseconds Budget::total(std::uint64_t limit) const {
  // A floor rate of 0 counts as 1 byte per second, which keeps the divisions below defined.
  const std::uint64_t rate = std::max<std::uint64_t>(floor_rate, 1);
  // Whole seconds and the remainder are converted apart, so that a large limit is not multiplied
  // by 1000 before the division. The 4096 bytes of a signature at 16384 bytes per second give 0 +
  // 4096000 / 16384 = 250 ms, so 60.25 s with the default slack.
  const std::uint64_t ms = limit / rate * 1000 + limit % rate * 1000 / rate;
  return slack + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

expected<std::uint16_t, Error> http_get(std::string_view user_agent, std::string_view host, std::string_view path,
                                        std::size_t limit, std::chrono::milliseconds timeout, const Chunks& chunks,
                                        const http::Seams& seams, const Budget& budget) {
  // The receiver's own error is kept whole, since its kind tells who stopped.
  std::optional<Error> stopped;
  const std::string url = "https://" + std::string(host) + std::string(path);
  auto status = http::get_streamed(
      url, user_agent, limit, timeout, budget.total(limit),
      [&](ByteSpan piece) -> expected<void, http::Error> {
        auto r = chunks(piece);
        if (r) return {};
        // http::Error carries only the text across the transfer; this copy keeps the receiver's
        // kind, such as io from a full disk, and is returned in preference to the transport error.
        stopped = r.error();
        return unexpected(http::Error{http::Error::Kind::stopped, r.error().text()});
      },
      seams);
  if (!status) {
    if (stopped) return unexpected(*stopped);
    return unexpected(transport(status.error()));
  }
  return *status;
}

FeedOutcome fetch_feed(std::string_view running_version, const Seams& seams) {
  // The version goes into the query as it is: it is our own.
  const std::string path = std::string(kFeedPath) + "?version=" + std::string(running_version);
  auto got = get_whole("Korvan-updater/" + std::string(running_version), path, kFeedLimit, kFeedTimeout, seams);
  // Any transfer that did not complete lands here, a body past kFeedLimit included; the detail
  // tells them apart.
  if (!got) return {FeedOutcome::Kind::offline, got.error().text(), std::nullopt};
  const auto& [status, body] = *got;
  // Must come before the general status check, which would turn a 404 into a bad answer.
  if (status == 404) return {FeedOutcome::Kind::no_source, "", std::nullopt};
  if (status != 200) return {FeedOutcome::Kind::bad_answer, http_status(status), std::nullopt};
  auto release = parse_feed(body);
  if (!release) return {FeedOutcome::Kind::bad_answer, "", std::nullopt};
  return {FeedOutcome::Kind::release, "", std::move(release)};
}

RunState DownloadOutcome::state() const {
  switch (kind) {
    case Kind::verified: return RunState::verified;
    case Kind::failed: return RunState::failed;
    case Kind::offline: return RunState::offline;
    case Kind::bad_file: return RunState::bad_file;
    case Kind::bad_signature: return RunState::bad_signature;
  }
  // Reached only if kind holds a value outside the enumerators.
  return RunState::failed;
}

DownloadOutcome download_installer(const Release& release, Status& status, const fs::path& update_folder,
                                   const Seams& seams) {
  using Kind = DownloadOutcome::Kind;
  const auto clock = seams.clock ? seams.clock : system_clock();
  const auto save = [&] {
    // Progress is shown where it can be; a failed write does not stop the download.
    auto r = seams.write_status ? seams.write_status(status) : write_status(update_folder, status);
    (void)r;
  };
  status.total = release.size;

  const fs::path folder = updates_dir();
  std::error_code ec;
  // Only the parents are made here; the updates folder itself is left to private_dir.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return {Kind::failed, os_text(ec.value()), {}};
  if (auto made = files::private_dir(folder); !made) return {Kind::failed, os_text(made.error().code), {}};
  const fs::path path = folder / release.name;
  auto fd = create_installer(path);
  if (!fd) return {Kind::failed, fd.error().text(), {}};
  // From here the descriptor has an owner, and every failure must leave through drop, which closes
  // it and then removes the partial file.
  std::optional<files::Fd> file(std::in_place, *fd);
  const auto drop = [&](Kind kind, std::string detail) {
    file.reset();
    (void)::unlink(path.c_str());
    return DownloadOutcome{kind, std::move(detail), {}};
  };

  crypto::Sha256 hash;
  std::uint64_t received = 0;
  status.done = 0;
  save();
  auto last_report = clock->now();
  std::optional<Error> write_failed;
  auto got = http_get(user_agent(), update_host(), release.url_path, static_cast<std::size_t>(release.size),
                      kInstallerTimeout,
                      [&](ByteSpan piece) -> expected<void, Error> {
                        hash.update(piece);
                        received += piece.size();
                        // At most one status write per kProgressEvery, however small the pieces
                        // are. The exact final count is saved after the transfer.
                        if (clock->now() - last_report >= kProgressEvery) {
                          status.done = received;
                          save();
                          last_report = clock->now();
                        }
                        auto w = write_whole(seams, file->fd, piece);
                        // Kept outside the transfer's result so that a disk error is later
                        // reported as failed and not as offline.
                        if (!w) write_failed = w.error();
                        return w;
                      },
                      seams.http, seams.budget);
  // Closing can report the last delayed write error.
  if (file && ::close(file->fd) != 0 && got && !write_failed) write_failed = Error{Error::Kind::io, os_text(errno)};
  // The descriptor was closed just above, and its number may already belong to another file; -1
  // keeps the owner from closing it a second time.
  if (file) file->fd = -1;
  status.done = received;
  save();
  // The disk, not the network: storing the installer failed.
  if (write_failed) return drop(Kind::failed, write_failed->text());
  // The transfer's limit is release.size itself, so one byte more ends here. This test has to
  // precede the next one, which calls every other failure offline.
  if (!got && got.error().kind == Error::Kind::too_large)
    return drop(Kind::bad_file, "more than " + std::to_string(release.size) + " bytes");
  if (!got) return drop(Kind::offline, got.error().text());
  if (*got != 200) return drop(Kind::offline, http_status(*got));
  const std::string digest = to_hex(hash.finish());
  // A short body passes the transfer's limit and is caught here: 900 bytes of an announced 1000
  // give "900 bytes, " and their digest.
  if (received != release.size || digest != release.sha256)
    return drop(Kind::bad_file, std::to_string(received) + " bytes, " + digest);

  auto sig = get_whole(user_agent(), std::string(kDownloadPath) + release.name + ".sig", kSignatureLimit,
                       kSignatureTimeout, seams);
  if (!sig) return drop(Kind::offline, sig.error().text());
  // A signature the host answers without, such as a 404, counts as a bad signature; only a failed
  // request is offline and may succeed on a later run.
  if (sig->first != 200) return drop(Kind::bad_signature, http_status(sig->first));
  // The signature covers version, name and hash, not the file's bytes. It vouches for the package
  // only because the digest was compared with release.sha256 before.
  const bool good = seams.release_key ? verify_release_with(*seams.release_key, release, sig->second)
                                      : verify_release(release, sig->second);
  if (!good) return drop(Kind::bad_signature, "");
  file.reset();
  return {Kind::verified, "", path};
}

}  // namespace korvan::update
