#pragma once
// The measurement mode: two temporary connections of their own, a beep sent
// through the whole voice chain once a second, and the delays it took.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "korvan/base/expected.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/net/link.hpp"
#include "korvan/net/quic.hpp"
#include "report.hpp"

namespace korvan::cli::measure {

inline constexpr std::string_view kMeasureClient = "korvan-cli-meting";

struct MeasureConnectSettings {
  std::optional<std::string> password;
  asio::ip::udp::endpoint address;
  std::string name;
  std::optional<std::string> expected_fingerprint;  // none: any key
};

// Control messages as the connection's reader task hands them on.
struct Incoming {
  std::mutex m;
  std::deque<proto::Envelope> items;
  bool receiver_gone = false;
  std::function<void()> notify;  // called outside the lock after each item
  std::optional<proto::Envelope> pop();
  bool empty();
};

class MeasureConnection {
 public:
  MeasureConnection(e2e::Session session, link::SendStream control, Link connection,
                    std::shared_ptr<quic::ClientEndpoint> endpoint, std::shared_ptr<Incoming> incoming);
  MeasureConnection(const MeasureConnection&) = delete;
  MeasureConnection& operator=(const MeasureConnection&) = delete;
  ~MeasureConnection();

  // All protocol work piled up since the last call; never waits for input.
  asio::awaitable<expected<void, std::string>> pump(std::uint64_t now_ms, std::uint32_t channel);
  // Acts on the session's queued events (pump's step 3).
  void take_events(std::uint32_t channel);
  // True when the channel is secured with the other connection in its group.
  bool secured_with_peer(std::uint32_t channel) const;
  // True until the connection's close has left and its endpoint let it go.
  bool still_open() const { return endpoint_->connection_count() > 0; }

  e2e::Session session;
  link::SendStream control;
  std::optional<std::string> rejected;
  std::optional<std::string> server_error;
  Link connection;
  std::shared_ptr<Incoming> incoming;
  std::unordered_map<std::uint32_t, std::uint64_t> secured;
  // Every Pong the session reported, for the run to match with its pings.
  std::deque<std::uint64_t> pongs;

 private:
  std::shared_ptr<quic::ClientEndpoint> endpoint_;
};

asio::awaitable<expected<std::unique_ptr<MeasureConnection>, std::string>> measure_connect(
    MeasureConnectSettings settings);

struct RunConfig {
  asio::ip::udp::endpoint address;
  std::optional<std::string> password;
  std::optional<std::string> expected_fingerprint;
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
