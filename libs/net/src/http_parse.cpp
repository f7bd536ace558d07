// The pure parts of the HTTP client: addresses, the request head, the answer
// and the judge of public addresses.
#include <array>
#include <charconv>

#include "korvan/base/utf8.hpp"
#include "korvan/net/http.hpp"

namespace korvan::http {

namespace {

Error fail(Error::Kind k, std::string_view text) { return Error{k, std::string(text)}; }

// ASCII only and free of the locale, unlike std::tolower, and defined for negative char values
// too. Bytes of a multi-byte UTF-8 character pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal or hexadecimal digits with one optional leading "+", no more than max.
template <class T>
std::optional<T> read_number(std::string_view s, int base, T max) {
  // from_chars takes no "+", so one is removed by hand. For the unsigned types used here it takes
  // no "-" either, so "-1" is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character that is no digit in the base, so end must have reached
  // the end of s: "80x" stops after "80" and is refused. A value too wide for T shows in ec; one
  // that fits T but not the caller's range is caught by v > max, as 70000 against 65535.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

bool ipv6_literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

// Statuses whose answers carry no body whatever Content-Length says.
bool bodiless(std::uint16_t status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// Splits the text from the left: scheme, then authority up to the first slash, then the path with
// its slash. The default port of the scheme is set first and replaced if the authority names one.
// The host is stored without brackets, which request_head puts back.
expected<HttpTarget, Error> parse_url(std::string_view url) {
  HttpTarget t;
  std::string_view rest;
  if (url.starts_with("https://")) {
    t.https = true;
    t.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    t.port = 80;
    rest = url.substr(7);
  } else {
    return unexpected(fail(Error::Kind::address, "address must start with http:// or https://"));
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash substr(0, npos) has already taken the whole rest as authority, and the request
  // still needs a path, so "/" is used.
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  std::string_view host = authority;
  const auto colon = authority.rfind(':');
  // Decides whether the last colon starts a port. With a "]" present it does so only right after
  // the bracket: "[::1]:8080" gives port 8080, while in "[::1]" the last colon follows another
  // colon and belongs to the address. An empty port, as in "host:", is refused by read_number.
  if (colon != std::string_view::npos &&
      (authority.find(']') == std::string_view::npos || (colon > 0 && authority[colon - 1] == ']'))) {
    auto port = read_number<std::uint32_t>(authority.substr(colon + 1), 10, 65535);
    if (!port) return unexpected(fail(Error::Kind::address, "bad port"));
    t.port = static_cast<std::uint16_t>(*port);
    host = authority.substr(0, colon);
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return unexpected(fail(Error::Kind::address, "no host"));
  t.host = std::string(host);
  return t;
}

expected<std::string, Error> request_head(std::string_view method, const HttpTarget& target, const Headers& headers,
                                          const std::optional<Bytes>& body, std::string_view accept,
                                          std::string_view user_agent) {
  // A CR or LF in a header would end its line early and turn the rest into a line of its own, so
  // the request is refused before any of it is built.
  if (user_agent.find_first_of("\r\n") != std::string_view::npos) return unexpected(fail(Error::Kind::address, "bad header"));
  for (const auto& [name, value] : headers)
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return unexpected(fail(Error::Kind::address, "bad header"));
  std::string r;
  r.reserve(256);
  r.append(method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
  r.append("Host: ");
  // An IPv6 literal is written in brackets, or its colons read as a port.
  if (ipv6_literal(target.host))
    r.append("[").append(target.host).append("]");
  else
    r.append(target.host);
  // The port is written only when it differs from the scheme's default: https on 8443 gives "Host:
  // name:8443", https on 443 just the name.
  if (target.port != (target.https ? 443 : 80)) r.append(":").append(std::to_string(target.port));
  r.append("\r\nAccept: ").append(accept).append("\r\n");
  // Asks the server to close after this answer. That makes the end of the connection usable as the
  // end of a body that states no length, which State::to_end relies on.
  r.append("Connection: close\r\n");
  r.append("User-Agent: ").append(user_agent).append("\r\n");
  // Tests for the presence of a body, not its size: an empty but present body still sends
  // "Content-Length: 0".
  if (body) {
    r.append("Content-Type: application/json\r\n");
    r.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  for (const auto& [name, value] : headers) r.append(name).append(": ").append(value).append("\r\n");
  r.append("\r\n");
  return r;
}

// Takes the head without its closing blank line. Both read_response and AnswerStream::feed call
// it, so the two agree on status and framing.
expected<AnswerHead, Error> read_head(std::string_view head) {
  if (!valid_utf8(head)) return unexpected(fail(Error::Kind::answer, "bad HTTP header"));

  // The second word of the head.
  std::size_t i = 0;
  while (i < head.size() && is_space(head[i])) ++i;
  while (i < head.size() && !is_space(head[i])) ++i;
  while (i < head.size() && is_space(head[i])) ++i;
  // For "HTTP/1.1 200 OK" i is now 9 and j stops at 12, which leaves "200". The first word is
  // skipped without being looked at.
  std::size_t j = i;
  while (j < head.size() && !is_space(head[j])) ++j;
  auto status = read_number<std::uint32_t>(head.substr(i, j - i), 10, 65535);
  if (i == j || !status) return unexpected(fail(Error::Kind::answer, "no HTTP status"));

  AnswerHead out;
  out.status = static_cast<std::uint16_t>(*status);
  out.bodiless = bodiless(out.status);
  std::string line;
  // The last line has no newline after it, since the caller cut the head before the blank line.
  // pos is then set to head.size() + 1, one past what the condition admits, and the loop ends
  // after that line.
  for (std::size_t pos = 0; pos <= head.size();) {
    auto nl = head.find('\n', pos);
    std::string_view raw = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? head.size() + 1 : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line.assign(raw);
    for (auto& c : line) c = lower(c);
    // The line is in lower case by now, so "Transfer-Encoding: Chunked" matches as well.
    if (line.size() > 17 && line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos)
      out.chunked = true;
    // 15 is the length of "content-length:". A value that is no number leaves the length unset,
    // and the body is then treated as one of unstated length.
    if (line.starts_with("content-length:"))
      out.content_length = read_number<std::uint64_t>(trim(std::string_view(line).substr(15)), 10, UINT64_MAX);
  }
  return out;
}

// Reads an answer that has been received in full. AnswerStream does the same work for bytes that
// arrive in pieces, without holding the body.
expected<HttpAnswer, Error> read_response(ByteSpan answer) {
  const std::string_view all = as_chars(answer);
  const auto end = all.find("\r\n\r\n");
  if (answer.size() <= 3 || end == std::string_view::npos)
    return unexpected(fail(Error::Kind::answer, "no HTTP answer"));
  ByteSpan body = answer.subspan(end + 4);
  auto head = read_head(all.substr(0, end));
  if (!head) return unexpected(head.error());
  HttpAnswer out;
  out.status = head->status;
  const bool chunked = head->chunked;
  const auto content_length = head->content_length;

  // Chunked framing wins over Content-Length, which is looked at only in this branch. A bodiless
  // status is let off the length check because a 304 may state the length of a body it doesn't
  // send.
  if (!chunked) {
    // A counted body that came short was cut off on the way.
    if (content_length && !head->bodiless && body.size() < *content_length)
      return unexpected(fail(Error::Kind::answer, "answer cut off"));
    out.body.assign(body.begin(), body.end());
    return out;
  }

  ByteReader r(body);
  for (;;) {
    // Each round starts at a size line. The reader keeps the position, and rest is taken anew
    // because the skips and reads below move it.
    const std::string_view rest = as_chars(r.rest());
    const auto crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) return unexpected(fail(Error::Kind::answer, "bad chunk"));
    std::string_view size_line = rest.substr(0, crlf);
    if (!valid_utf8(size_line)) return unexpected(fail(Error::Kind::answer, "bad chunk"));
    // Anything after ";" is a chunk extension and is dropped: "1a;x=y" leaves "1a", which is 26 in
    // base 16.
    size_line = trim(size_line.substr(0, size_line.find(';')));
    auto size = read_number<std::uint64_t>(size_line, 16, UINT64_MAX);
    if (!size) return unexpected(fail(Error::Kind::answer, "bad chunk"));
    (void)r.skip(crlf + 2);
    // The zero chunk ends the body. Trailer lines after it stay unread.
    if (*size == 0) break;
    ByteSpan data;
    // The size is compared as 64 bits before the cast, so a huge value can't shrink to a small one
    // where size_t is narrower.
    if (*size > r.remaining() || !r.read_bytes(static_cast<std::size_t>(*size), data))
      return unexpected(fail(Error::Kind::answer, "chunk cut off"));
    out.body.insert(out.body.end(), data.begin(), data.end());
    (void)r.skip(std::min<std::size_t>(2, r.remaining()));
  }
  return out;
}

// A state machine that takes input cut at arbitrary places. Each round uses up part of in or
// changes state, and what must survive until the next call is kept in pending_, left_, head_ and
// state_. Body bytes go to piece as they come and aren't stored. Input after State::done is
// ignored.
expected<void, Error> AnswerStream::feed(ByteSpan data, const Piece& piece) {
  std::string_view in = as_chars(data);
  while (!in.empty() && state_ != State::done) {
    switch (state_) {
      case State::head: {
        // The blank line may straddle two reads: look again from a little before.
        const std::size_t old = pending_.size();
        // Up to three bytes of the four-byte blank line may lie in the earlier data. Going back
        // further is needless, as a whole one would have been found last time.
        const std::size_t from = old < 3 ? 0 : old - 3;
        // pending_ stays below kHeadLimit + 4 between successful calls, since reaching it without
        // a blank line is an error, so the subtraction can't wrap. Body bytes may be appended here
        // too; they are still in in and are dropped from pending_ by the clear below.
        pending_.append(in.substr(0, std::min(in.size(), kHeadLimit + 4 - pending_.size())));
        const auto end = pending_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          if (pending_.size() >= kHeadLimit + 4) return unexpected(fail(Error::Kind::too_large, "answer too large"));
          in = {};
          break;
        }
        // What came after the blank line is the body's first bytes.
        const std::size_t used = end + 4 - old;
        auto head = read_head(std::string_view(pending_).substr(0, end));
        if (!head) return unexpected(head.error());
        head_ = *head;
        // Only the head's share of this input is removed. With 100 bytes pending before and the
        // blank line found at 98, it ends at 102, so 2 bytes of in belong to the head.
        in.remove_prefix(used);
        pending_.clear();
        // A length of zero must finish here. In State::counted it would wait for input that
        // needn't come, and finish would report a complete answer as cut off.
        if (head_.bodiless || (!head_.chunked && head_.content_length == 0)) {
          state_ = State::done;
        } else if (head_.chunked) {
          state_ = State::chunk_size;
        } else if (head_.content_length) {
          left_ = *head_.content_length;
          state_ = State::counted;
        } else {
          state_ = State::to_end;
        }
        break;
      }
      case State::counted:
      case State::chunk_data: {
        // The minimum is taken in 64 bits; the result is no larger than in.size(), so the cast
        // loses nothing.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
        KORVAN_TRY(piece(as_bytes(in.substr(0, n))));
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) {
          // A counted body is complete, while a chunk is still followed by CR LF. The 2 set below
          // counts those bytes and has no effect in State::done.
          state_ = state_ == State::counted ? State::done : State::chunk_end;
          left_ = 2;
        }
        break;
      }
      case State::to_end:
        KORVAN_TRY(piece(as_bytes(in)));
        in = {};
        break;
      case State::chunk_end: {
        // The line end after a chunk's data.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
        in.remove_prefix(n);
        left_ -= n;
        // left_ carries over between calls, so CR and LF may arrive in separate reads.
        if (left_ == 0) state_ = State::chunk_size;
        break;
      }
      case State::chunk_size: {
        const auto nl = in.find('\n');
        // The size line gathers in pending_, which the head left empty, until its newline comes:
        // "1a" and then "\r\n" give the same line as "1a\r\n" at once.
        pending_.append(in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1));
        in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
        if (pending_.size() > kChunkLineLimit) return unexpected(fail(Error::Kind::answer, "bad chunk"));
        if (nl == std::string_view::npos) break;
        if (pending_.size() < 2 || pending_[pending_.size() - 2] != '\r')
          return unexpected(fail(Error::Kind::answer, "bad chunk"));
        std::string_view line(pending_.data(), pending_.size() - 2);
        if (!valid_utf8(line)) return unexpected(fail(Error::Kind::answer, "bad chunk"));
        auto size = read_number<std::uint64_t>(trim(line.substr(0, line.find(';'))), 16, UINT64_MAX);
        // line is a view into pending_, so the size must be read before this clear. The next size
        // line needs pending_ empty.
        pending_.clear();
        if (!size) return unexpected(fail(Error::Kind::answer, "bad chunk"));
        // Trailers after the last chunk are not read.
        if (*size == 0) {
          state_ = State::done;
        } else {
          left_ = *size;
          state_ = State::chunk_data;
        }
        break;
      }
      case State::done:
        break;
    }
  }
  return {};
}

// To be called when the connection has ended; it judges by the state alone whether the answer was
// whole. A body of unstated length ends with the connection, so to_end is as good an ending as
// done.
expected<void, Error> AnswerStream::finish() const {
  switch (state_) {
    case State::head:
      return unexpected(fail(Error::Kind::answer, "no HTTP answer"));
    case State::counted:
      return unexpected(fail(Error::Kind::answer, "answer cut off"));
    case State::chunk_size:
    case State::chunk_data:
    case State::chunk_end:
      return unexpected(fail(Error::Kind::answer, "chunk cut off"));
    case State::to_end:
    case State::done:
      break;
  }
  return {};
}

namespace {

// Public means outside the ranges listed here. Each base must have its host bits zero, or the
// masked comparison could never match.
bool v4_public(const asio::ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr std::array<Net, 14> kPrivate{{
      {0x00000000, 8},   // 0.0.0.0/8
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0000000, 24},  // 192.0.0.0/24, protocol assignments
      {0xC0000200, 24},  // 192.0.2.0/24
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0xC6120000, 15},  // 198.18.0.0/15, benchmarking
      {0xC6336400, 24},  // 198.51.100.0/24
      {0xCB007100, 24},  // 203.0.113.0/24
      {0xE0000000, 4},   // 224.0.0.0/4
      {0xF0000000, 4},   // 240.0.0.0/4
  }};
  for (const auto& n : kPrivate) {
    const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
    if ((v & mask) == n.base) return false;
  }
  return true;
}

asio::ip::address_v4 v4_at(const asio::ip::address_v6::bytes_type& b, std::size_t at) {
  return asio::ip::address_v4({b[at], b[at + 1], b[at + 2], b[at + 3]});
}

// Compares the first bits of b with p. The list must cover all those bits, as the comparison ends
// with the shorter of the two.
bool prefix_is(const asio::ip::address_v6::bytes_type& b, std::initializer_list<std::uint8_t> p, int bits) {
  int i = 0;
  for (auto byte : p) {
    const int take = std::min(8, bits - 8 * i);
    if (take <= 0) break;
    // Keeps the top take bits of the byte. For fe80::/10 the second byte is masked with 0xC0, so
    // 0xBF becomes 0x80 and febf:: still matches.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((b[i] & mask) != (byte & mask)) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool is_public(const asio::ip::address& address) {
  if (address.is_v4()) return v4_public(address.to_v4());
  const auto b = address.to_v6().to_bytes();
  // Forms that carry an IPv4 address are judged by it: mapped, NAT64, 6to4, compatible.
  if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return v4_public(v4_at(b, 12));
  if (prefix_is(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return v4_public(v4_at(b, 12));
  if (prefix_is(b, {0x20, 0x02}, 16)) return v4_public(v4_at(b, 2));
  if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return v4_public(v4_at(b, 12));
  if (prefix_is(b, {0xFC}, 7)) return false;                     // unique local
  if (prefix_is(b, {0xFE, 0x80}, 10)) return false;              // link-local
  if (prefix_is(b, {0xFE, 0xC0}, 10)) return false;              // site-local
  if (prefix_is(b, {0xFF}, 8)) return false;                     // multicast
  if (prefix_is(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return false;  // documentation
  if (prefix_is(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;  // discard
  return true;
}

}  // namespace korvan::http
