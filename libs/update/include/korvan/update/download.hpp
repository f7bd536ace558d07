#pragma once
// The three HTTPS requests of an update: the feed, the installer (streamed to
// a file under its size, hashed as it arrives) and its signature.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/net/http.hpp"
#include "korvan/update/error.hpp"
#include "korvan/update/folder.hpp"
#include "korvan/update/release.hpp"

namespace korvan::update {

inline constexpr auto kFeedTimeout = std::chrono::milliseconds(10000);
inline constexpr auto kSignatureTimeout = std::chrono::milliseconds(10000);
inline constexpr auto kInstallerTimeout = std::chrono::milliseconds(60000);
inline constexpr auto kProgressEvery = std::chrono::milliseconds(500);

// Receives each piece of a body in order; an error stops the transfer.
using Chunks = std::function<expected<void, Error>(ByteSpan)>;

// How long a transfer may take as a whole, whatever its host sends: the
// slack, and its limit at the floor rate (a 100 MiB package: 60 s + 6400 s).
struct Budget {
  std::chrono::milliseconds slack{60000};
  std::uint64_t floor_rate = 16384;  // bytes per second
  std::chrono::milliseconds total(std::uint64_t limit) const;
};

// What the tests replace; empty members mean the system's own.
struct Seams {
  http::Seams http;
  std::shared_ptr<Clock> clock;
  // Writes to the installer file as ::write does (errno on -1).
  std::function<long(int fd, const std::uint8_t* data, std::size_t size)> write;
  // Writes the status record; write_status on the update folder otherwise.
  std::function<expected<void, Error>(const Status&)> write_status;
  // Verifies with this key in place of the build's release public key.
  std::optional<identity::PublicKey> release_key;
  Budget budget;
};

// One HTTPS GET on `host` (host or host:port) and `path`. The status once the
// whole body went to `chunks`; "too large" (Kind::too_large) past `limit`
// bytes of body; a transport failure once the budget for `limit` ran out.
expected<std::uint16_t, Error> http_get(std::string_view user_agent, std::string_view host, std::string_view path,
                                        std::size_t limit, std::chrono::milliseconds timeout, const Chunks& chunks,
                                        const http::Seams& seams = {}, const Budget& budget = {});

struct FeedOutcome {
  enum class Kind : std::uint8_t { release, offline, bad_answer, no_source };
  Kind kind = Kind::offline;
  std::string detail;
  std::optional<Release> release;
};
FeedOutcome fetch_feed(std::string_view running_version, const Seams& seams = {});

struct DownloadOutcome {
  enum class Kind : std::uint8_t { verified, failed, offline, bad_file, bad_signature };
  Kind kind = Kind::failed;
  std::string detail;
  std::filesystem::path installer;  // when verified
  // The run state the outcome leaves.
  RunState state() const;
};
// Downloads the release's installer into updates_dir(), keeps `status`'s
// total and done up to date in status.json while it works, and checks size,
// hash and release signature. After any failure no installer file is left;
// a package longer than its size is a bad file.
DownloadOutcome download_installer(const Release& release, Status& status, const std::filesystem::path& update_folder,
                                   const Seams& seams = {});

}  // namespace korvan::update
