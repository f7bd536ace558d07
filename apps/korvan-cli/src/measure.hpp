#pragma once
// The measurement mode: two temporary client sessions of their own, each
// with a sound card of the measurement's, a beep sent through the whole
// voice chain once a second, and the delays it took.
#include <stdlib.h>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "korvan/base/expected.hpp"
#include "report.hpp"

namespace korvan::cli::measure {

inline constexpr std::string_view kMeasureClient = "korvan-cli-meting";

struct RunConfig {
  asio::ip::udp::endpoint address;
  std::optional<std::string> password;
  std::optional<std::string> expected_fingerprint;  // none: any key
  std::uint32_t channel = 2;
  std::uint64_t seconds = 5;  // already 5..600
  // Shown in the report when the key was not pinned.
  std::optional<std::string> first_contact;
  std::FILE* out = stdout;
  // For tests: every datagram of this beep (and of the frames that carry its
  // redundant copy) is dropped before it is sent.
  std::optional<std::uint64_t> drop_beep;
};

// A folder of its own for what one run keeps (a session's identity and pins,
// the key that seals them), gone with it.
class TempFolder {
 public:
  static expected<TempFolder, std::string> make() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string name = (base / "korvan-measure-XXXXXX").string();
    if (!::mkdtemp(name.data())) return unexpected(std::error_code(errno, std::generic_category()).message());
    return TempFolder(name);
  }
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Measures, prints the progress lines and the report, and gives the totals.
asio::awaitable<expected<MeasureTotals, std::string>> run(RunConfig config);

}  // namespace korvan::cli::measure
