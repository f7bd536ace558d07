#pragma once
// The small part of HTTP/3 (RFC 9114) a WebTransport server needs, without
// I/O: frames, SETTINGS, the peer's control stream, the extended CONNECT and
// its answer, the capsules on the CONNECT stream, and WebTransport's stream
// and error-code conventions. The driver (web_transport.cpp) feeds it bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"

namespace korvan::h3 {

// Frame types.
inline constexpr std::uint64_t kData = 0x00;
inline constexpr std::uint64_t kHeaders = 0x01;
inline constexpr std::uint64_t kSettings = 0x04;
inline constexpr std::uint64_t kGoaway = 0x07;
// Unidirectional stream types.
inline constexpr std::uint64_t kControlStream = 0x00;
inline constexpr std::uint64_t kPushStream = 0x01;
inline constexpr std::uint64_t kQpackEncoderStream = 0x02;
inline constexpr std::uint64_t kQpackDecoderStream = 0x03;
inline constexpr std::uint64_t kWebTransportUniStream = 0x54;
// The first value on a WebTransport bidirectional stream (in place of a frame type).
inline constexpr std::uint64_t kWebTransportBidiSignal = 0x41;
// Settings.
inline constexpr std::uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kH3Datagram = 0x33;
inline constexpr std::uint64_t kEnableWebTransportDraft02 = 0x2b603742;
inline constexpr std::uint64_t kWebTransportMaxSessions = 0xc671706a;
// Capsules.
inline constexpr std::uint64_t kCloseWebTransportSession = 0x2843;
inline constexpr std::uint64_t kDrainWebTransportSession = 0x78ae;
// Error codes.
inline constexpr std::uint64_t kNoError = 0x100;
inline constexpr std::uint64_t kGeneralProtocolError = 0x101;
inline constexpr std::uint64_t kStreamCreationError = 0x103;
inline constexpr std::uint64_t kClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kFrameUnexpected = 0x105;
inline constexpr std::uint64_t kFrameError = 0x106;
inline constexpr std::uint64_t kExcessiveLoad = 0x107;
inline constexpr std::uint64_t kSettingsError = 0x109;
inline constexpr std::uint64_t kMissingSettings = 0x10a;
inline constexpr std::uint64_t kRequestCancelled = 0x10c;
inline constexpr std::uint64_t kMessageError = 0x10e;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr std::uint64_t kQpackEncoderStreamError = 0x201;
inline constexpr std::uint64_t kQpackDecoderStreamError = 0x202;

// The largest field section taken or sent, and the largest frame read whole.
inline constexpr std::size_t kMaxFieldSection = 16384;
// The largest close reason a CLOSE_WEBTRANSPORT_SESSION carries.
inline constexpr std::size_t kMaxCloseReason = 1024;

struct Error {
  // The HTTP/3 error the connection closes with; each value is its code.
  enum class Kind : std::uint64_t {
    general_protocol_error = kGeneralProtocolError,
    frame_unexpected = kFrameUnexpected,
    frame_error = kFrameError,
    excessive_load = kExcessiveLoad,
    settings_error = kSettingsError,
    missing_settings = kMissingSettings,
    message_error = kMessageError,
    qpack_decompression_failed = kQpackDecompressionFailed,
    qpack_encoder_stream_error = kQpackEncoderStreamError,
    qpack_decoder_stream_error = kQpackDecoderStreamError,
  };
  Kind kind = Kind::general_protocol_error;
  std::string detail;

  std::uint64_t code() const { return static_cast<std::uint64_t>(kind); }
  const std::string& text() const { return detail; }
  bool operator==(const Error&) const = default;
};
template <class T>
using Result = expected<T, Error>;

struct Frame {
  std::uint64_t type = 0;
  Bytes payload;
};

// Reads frames from a stream as its bytes come. Frames whose payload the
// caller takes whole are limited to kMaxFieldSection; DATA frames are handed
// on in pieces as they arrive.
class FrameReader {
 public:
  void feed(ByteSpan data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next whole frame, nothing when more bytes are needed, or an error.
  // A DATA frame comes as one or more frames of type kData carrying what has
  // arrived of its payload so far.
  Result<std::optional<Frame>> next();
  // True when no frame is half read.
  bool at_boundary() const { return buf_.size() == pos_ && data_left_ == 0; }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
  std::uint64_t data_left_ = 0;  // of the DATA frame being passed on
  void compact();
};

void write_frame(ByteWriter& w, std::uint64_t type, ByteSpan payload);

using Settings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
std::optional<std::uint64_t> setting(const Settings& s, std::uint64_t id);
// Ids appearing twice are an error; unknown ids are kept (and ignored by the caller).
Result<Settings> parse_settings(ByteSpan payload);
Bytes encode_settings(const Settings& s);
// What this server announces.
Settings server_settings();

// The peer's control stream after its type: SETTINGS first and once; later
// frames of unknown or GREASE types are skipped.
class ControlStream {
 public:
  Result<void> feed(ByteSpan data);
  const std::optional<Settings>& settings() const { return settings_; }

 private:
  FrameReader reader_;
  std::optional<Settings> settings_;
};

enum class Draft { none, draft02, draft07 };
// Draft 02 when the peer offers it, else the later one by its own setting.
Draft choose_draft(const Settings& peer);

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

// The answer to a request: 200 for an extended CONNECT with :protocol
// "webtransport" (with the draft's header), 404 for anything else.
struct Answer {
  bool accepted = false;
  Fields fields;
};
Answer answer_request(const Fields& request, Draft draft);

// Capsules in the CONNECT stream's DATA.
struct Capsule {
  std::uint64_t type = 0;
  Bytes payload;
};
class CapsuleReader {
 public:
  void feed(ByteSpan data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  Result<std::optional<Capsule>> next();
  bool at_boundary() const { return buf_.empty(); }

 private:
  Bytes buf_;
};
struct SessionClose {
  std::uint32_t code = 0;
  std::string reason;
};
std::optional<SessionClose> read_close(ByteSpan payload);
// A DATA frame holding CLOSE_WEBTRANSPORT_SESSION; the reason is cut on a
// character boundary within kMaxCloseReason bytes.
Bytes encode_close(std::uint32_t code, std::string_view reason);
std::string_view cut_reason(std::string_view reason, std::size_t max);

// WebTransport application codes inside HTTP/3's error space.
std::uint64_t to_http3_code(std::uint32_t code);
std::optional<std::uint32_t> from_http3_code(std::uint64_t code);

inline void write_varint(Bytes& out, std::uint64_t v) { ByteWriter(out).quic_varint(v); }

}  // namespace korvan::h3
