#pragma once
// One login of the browser client to one server, without any I/O of its own:
// the page hands it control bytes, blobs, datagrams, samples and the time,
// and takes out control bytes, datagrams, samples and the desktop's event JSON.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/web/error.hpp"

namespace korvan::web {

inline constexpr std::string_view kWebClient = "korvan-web";
inline constexpr std::size_t kFrame = 960;
// The largest blob (10 MiB and 1024), and the bytes that must hold its framed header.
inline constexpr std::size_t kMaxBlob = 10486784;
inline constexpr std::size_t kBlobHeaderWindow = 1032;

struct SessionInputs {
  Bytes identity_secret;
  Bytes server_key;
  std::string name;
  std::optional<std::string> password;
  std::optional<std::string> invite_code;
  std::optional<std::uint32_t> join_channel;
};

class WebSession {
 public:
  // Wipes the inputs' identity secret, whatever the outcome.
  static expected<WebSession, WebError> create(SessionInputs&& inputs);
  WebSession(WebSession&&) noexcept;
  WebSession& operator=(WebSession&&) noexcept;
  ~WebSession();

  expected<void, WebError> command(std::string_view json);
  void set_audio(std::string_view json);
  void tick(std::uint64_t now_ms);
  void ping();
  void receive(ByteSpan bytes);
  Bytes transmit();
  std::string take_events();
  void receive_blob(ByteSpan stream);
  Bytes send_image(std::string_view base64, ByteSpan random, std::optional<std::uint32_t> peer);
  std::vector<float> mic(std::span<const float> frame);
  void voice_packet(ByteSpan opus);
  Bytes take_datagram();
  // The 7-byte header and the Opus packet; an end of talk is the header
  // alone, which the page hands to end_talk once the frames decoded before
  // it are in.
  Bytes receive_datagram(ByteSpan datagram);
  void end_talk(std::uint32_t sender);
  // `arrived_ms`: when the page got the datagram, on its own monotonic clock;
  // the jitter estimate needs that, not the time of the last tick.
  void push_pcm(std::uint32_t sender, std::uint16_t sequence, std::span<const float> samples, bool whispered,
                std::uint64_t arrived_ms);
  std::vector<float> playout();
  bool ended() const;
  bool replaced() const;
  std::optional<std::string> kicked() const;
  std::string fingerprint() const;

  struct State;

 private:
  explicit WebSession(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
};

// Functions of the module outside any session.
expected<Bytes, WebError> export_identity(ByteSpan secret, std::string_view password, ByteSpan salt);
expected<Bytes, WebError> import_identity(ByteSpan file, std::string_view password);
expected<std::string, WebError> identity_fingerprint(ByteSpan secret);
expected<std::string, WebError> fingerprint_of(ByteSpan public_key);
expected<std::string, WebError> short_fingerprint_of(ByteSpan public_key);
bool verify_web_cert(ByteSpan server_key, ByteSpan cert_hash, std::uint64_t not_after, ByteSpan signature,
                     std::uint64_t now_unix);
// The QR code of the text as the desktop answers it: {"rows", "size"}, or
// null when no version holds the text.
std::string qr(std::string_view text);

}  // namespace korvan::web
