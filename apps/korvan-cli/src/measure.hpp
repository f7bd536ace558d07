#pragma once
// The measurement mode: two temporary client sessions of their own, each
// with a sound card of the measurement's, a beep sent through the whole
// voice chain once a second, and the delays it took.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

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

// Measures, prints the progress lines and the report, and gives the totals.
asio::awaitable<expected<MeasureTotals, std::string>> run(RunConfig config);

}  // namespace korvan::cli::measure
