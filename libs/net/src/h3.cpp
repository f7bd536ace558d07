/*
 * Parses and writes HTTP/3 bytes without sockets of its own: callers push bytes in through feed(),
 * and next() pulls items out until it yields nothing. ControlStream runs on FrameReader and
 * parse_settings(), and the settings it stores are the input choose_draft() takes; the Draft from
 * there is what answer_request() needs. CapsuleReader buffers in the same way one layer up, for
 * bytes already taken out of DATA frames. Failures come back as Error values whose kind is the
 * HTTP/3 code.
 */
#include "h3.hpp"

#include <algorithm>

namespace korvan::h3 {
namespace {

constexpr std::uint64_t kFirstWebTransportCode = 0x52e4a40fa8db;
// The application code 0xffffffff maps to exactly this value, so the range holds the 32-bit codes
// and the GREASE points between them.
constexpr std::uint64_t kLastWebTransportCode = 0x52e5ac983162;

Error frame_error(std::string t) { return Error{Error::Kind::frame_error, std::move(t)}; }

// HTTP/2 frame types that HTTP/3 reserves: never valid.
bool reserved_h2_type(std::uint64_t t) { return t == 0x02 || t == 0x06 || t == 0x08 || t == 0x09; }

}  // namespace

// Drops the bytes before pos_. A fully read buffer is cleared at once; otherwise erasing waits
// until more than 4096 bytes are read, because each erase moves the unread tail to the front.
void FrameReader::compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 4096) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
}

Result<std::optional<Frame>> FrameReader::next() {
  if (data_left_ > 0) {
    const std::size_t have = buf_.size() - pos_;
    if (have == 0) return std::optional<Frame>();
    // The minimum is taken in 64 bits because data_left_ can exceed what is buffered. With 10
    // bytes due and 4 waiting, a frame of 4 goes out and data_left_ becomes 6.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(have, data_left_));
    Frame f{kData, Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                         buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n))};
    pos_ += n;
    data_left_ -= n;
    compact();
    return std::optional<Frame>(std::move(f));
  }
  ByteReader r(ByteSpan(buf_).subspan(pos_));
  std::uint64_t type = 0, len = 0;
  if (!r.read_quic_varint(type) || !r.read_quic_varint(len)) {
    // A varint is at most 8 bytes: more than 16 waiting means neither completed.
    return std::optional<Frame>();
  }
  // The length of the two varints: what was waiting minus what the reader has left. pos_ has not
  // moved yet, so an incomplete frame is parsed again from its header on the next call.
  const std::size_t header = buf_.size() - pos_ - r.remaining();
  if (type == kData) {
    pos_ += header;
    data_left_ = len;
    if (len == 0) {
      compact();
      return std::optional<Frame>(Frame{kData, {}});
    }
    // data_left_ is now above zero, so this goes one level deep, into the branch at the top. If no
    // payload has arrived it yields nothing, but the header stays consumed.
    return next();
  }
  // Checked before waiting for the payload, so an oversized frame is refused on its header alone.
  if (len > kMaxFieldSection) return unexpected(Error{Error::Kind::excessive_load, "frame too large"});
  if (r.remaining() < len) return std::optional<Frame>();
  Frame f{type, Bytes(r.rest().begin(), r.rest().begin() + static_cast<std::ptrdiff_t>(len))};
  pos_ += header + static_cast<std::size_t>(len);
  compact();
  return std::optional<Frame>(std::move(f));
}

void write_frame(ByteWriter& w, std::uint64_t type, ByteSpan payload) {
  w.quic_varint(type);
  w.quic_varint(payload.size());
  w.bytes(payload);
}

std::optional<std::uint64_t> setting(const Settings& s, std::uint64_t id) {
  for (const auto& [k, v] : s)
    if (k == id) return v;
  return std::nullopt;
}

Result<Settings> parse_settings(ByteSpan payload) {
  ByteReader r(payload);
  Settings s;
  while (!r.empty()) {
    std::uint64_t id = 0, value = 0;
    if (!r.read_quic_varint(id) || !r.read_quic_varint(value)) return unexpected(frame_error("malformed SETTINGS"));
    // Tests whether the id is present, not its value, so repeating a setting whose value is 0 is
    // caught too.
    if (setting(s, id)) return unexpected(Error{Error::Kind::settings_error, "setting repeated"});
    // HTTP/2's settings have no place here.
    if (id == 0x02 || id == 0x03 || id == 0x04 || id == 0x05)
      return unexpected(Error{Error::Kind::settings_error, "HTTP/2 setting"});
    s.emplace_back(id, value);
  }
  return s;
}

Bytes encode_settings(const Settings& s) {
  Bytes payload;
  ByteWriter p(payload);
  for (const auto& [k, v] : s) {
    p.quic_varint(k);
    p.quic_varint(v);
  }
  Bytes out;
  ByteWriter w(out);
  write_frame(w, kSettings, payload);
  return out;
}

Settings server_settings() {
  // No dynamic table and no blocked streams: QPACK needs no streams of ours.
  return {{kQpackMaxTableCapacity, 0},
          {kQpackBlockedStreams, 0},
          {kMaxFieldSectionSize, kMaxFieldSection},
          {kEnableConnectProtocol, 1},
          {kH3Datagram, 1},
          {kEnableWebTransportDraft02, 1},
          {kWebTransportMaxSessions, 1}};
}

Result<void> ControlStream::feed(ByteSpan data) {
  reader_.feed(data);
  for (;;) {
    auto f = reader_.next();
    if (!f) return unexpected(f.error());
    if (!*f) return {};
    const auto type = (*f)->type;
    if (!settings_) {
      if (type != kSettings) return unexpected(Error{Error::Kind::missing_settings, "SETTINGS not first"});
      auto s = parse_settings((*f)->payload);
      if (!s) return unexpected(s.error());
      // An empty SETTINGS frame still fills settings_, with an empty list; a filled settings_
      // means the first frame has been seen.
      settings_ = std::move(*s);
      continue;
    }
    if (type == kSettings) return unexpected(Error{Error::Kind::frame_unexpected, "second SETTINGS"});
    if (type == kData || type == kHeaders || reserved_h2_type(type))
      return unexpected(Error{Error::Kind::frame_unexpected, "frame not allowed on the control stream"});
    // GOAWAY, MAX_PUSH_ID, CANCEL_PUSH, unknown and GREASE frames: nothing to do.
  }
}

Draft choose_draft(const Settings& peer) {
  // A missing setting counts as 0. Draft 02 needs exactly 1, while draft 07 takes any count above
  // 0.
  if (setting(peer, kEnableWebTransportDraft02).value_or(0) == 1) return Draft::draft02;
  if (setting(peer, kWebTransportMaxSessions).value_or(0) > 0) return Draft::draft07;
  return Draft::none;
}

Answer answer_request(const Fields& request, Draft draft) {
  std::optional<std::string_view> method, protocol, scheme, path, authority;
  bool bad = false;
  for (const auto& f : request) {
    auto take = [&](std::optional<std::string_view>& slot) {
      if (slot) bad = true;  // a pseudo-header twice
      slot = f.value;
    };
    if (f.name == ":method") take(method);
    else if (f.name == ":protocol") take(protocol);
    else if (f.name == ":scheme") take(scheme);
    else if (f.name == ":path") take(path);
    else if (f.name == ":authority") take(authority);
    else if (!f.name.empty() && f.name[0] == ':') bad = true;
  }
  Answer a;
  // An absent optional never equals a string, so a missing method or protocol fails here; scheme
  // and authority need only be present.
  a.accepted = !bad && draft != Draft::none && method == "CONNECT" && protocol == "webtransport" && scheme &&
               path && !path->empty() && authority;
  a.fields.push_back({":status", a.accepted ? "200" : "404"});
  if (a.accepted && draft == Draft::draft02) a.fields.push_back({"sec-webtransport-http3-draft", "draft02"});
  return a;
}

Result<std::optional<Capsule>> CapsuleReader::next() {
  ByteReader r(buf_);
  std::uint64_t type = 0, len = 0;
  if (!r.read_quic_varint(type) || !r.read_quic_varint(len)) return std::optional<Capsule>();
  if (len > kMaxFieldSection) return unexpected(Error{Error::Kind::message_error, "capsule too large"});
  if (r.remaining() < len) return std::optional<Capsule>();
  Capsule c{type, Bytes(r.rest().begin(), r.rest().begin() + static_cast<std::ptrdiff_t>(len))};
  // Header plus payload. With 20 bytes buffered, a 3-byte header and a length of 10, 20 - 17 + 10
  // = 13 are erased and 7 stay for the next capsule.
  const std::size_t used = buf_.size() - r.remaining() + static_cast<std::size_t>(len);
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
  return std::optional<Capsule>(std::move(c));
}

std::optional<SessionClose> read_close(ByteSpan payload) {
  ByteReader r(payload);
  SessionClose c;
  if (!r.read_u32(c.code)) return std::nullopt;
  const auto rest = r.rest();
  if (rest.size() > kMaxCloseReason) return std::nullopt;
  c.reason.assign(rest.begin(), rest.end());
  return c;
}

std::string_view cut_reason(std::string_view reason, std::size_t max) {
  if (reason.size() <= max) return reason;
  // reason[n] is the first byte cut off. With max 4 and "abc" followed by a two-byte character,
  // reason[4] is a continuation byte, so n drops to 3 and "abc" is returned.
  std::size_t n = max;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return reason.substr(0, n);
}

Bytes encode_close(std::uint32_t code, std::string_view reason) {
  const auto r = cut_reason(reason, kMaxCloseReason);
  Bytes capsule;
  ByteWriter c(capsule);
  c.quic_varint(kCloseWebTransportSession);
  // The capsule length covers the 4-byte code and the cut reason; write_frame() adds the outer
  // DATA length.
  c.quic_varint(4 + r.size());
  c.u32(code);
  c.bytes(r);
  Bytes out;
  ByteWriter w(out);
  write_frame(w, kData, capsule);
  return out;
}

// Skips one value after every 0x1e codes, which is where a GREASE point lies: 0x1d maps to first +
// 0x1d, and 0x1e to first + 0x1f.
std::uint64_t to_http3_code(std::uint32_t code) { return kFirstWebTransportCode + code + code / 0x1e; }

std::optional<std::uint32_t> from_http3_code(std::uint64_t h) {
  if (h < kFirstWebTransportCode || h > kLastWebTransportCode) return std::nullopt;
  // GREASE code points (0x1f * N + 0x21) fall inside the range and stand for nothing.
  if ((h - 0x21) % 0x1f == 0) return std::nullopt;
  const std::uint64_t shifted = h - kFirstWebTransportCode;
  // Takes the skipped points out again: an offset of 0x1f gives 0x1f - 1 = 0x1e.
  return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

}  // namespace korvan::h3
