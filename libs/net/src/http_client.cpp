// The connecting half of the HTTP client: our own name lookup, libcurl for the
// TCP connection and TLS only (CONNECT_ONLY), our bytes out and the raw
// answer back, every wait bounded by polling the socket.
#include <curl/curl.h>
#include <netdb.h>
#include <gnutls/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <vector>

#include "korvan/net/http.hpp"
#include "addrinfo.hpp"

namespace korvan::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::milliseconds(10000);
constexpr auto kWriteTimeout = std::chrono::milliseconds(30000);
constexpr auto kPictureRead = std::chrono::milliseconds(20000);
constexpr auto kPictureWrite = std::chrono::milliseconds(10000);
// How many bytes at the start of a raw answer redirect_target() looks through for a Location line.
constexpr std::size_t kRedirectSearch = 8192;
constexpr std::size_t kStreamStep = 65536;
constexpr int kMaxRequests = 4;
constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kReadTimedOut = "read timed out";
constexpr std::string_view kCancelled = "request cancelled";
// How often a wait looks at its stop flag.
constexpr auto kStopLook = std::chrono::milliseconds(50);
constexpr std::string_view kWriteTimedOut = "write timed out";

Error fail(Error::Kind k, std::string_view text) { return Error{k, std::string(text)}; }

// libcurl's global set-up has to come before the first easy handle and should not race with
// itself, so both paths that make a Conn call this first; call_once lets concurrent requests share
// one run.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

expected<std::vector<asio::ip::address>, Error> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return unexpected(fail(Error::Kind::resolve, ::gai_strerror(rc)));
  // The addresses are collected before the list they come from is freed.
  auto out = net::detail::addresses_of(res);
  ::freeaddrinfo(res);
  return out;
}

// Uses the caller's lookup when Seams has one, else the system's. An empty list becomes an error,
// so callers may take front() without a check.
expected<std::vector<asio::ip::address>, Error> resolve(const Seams& seams, const HttpTarget& t) {
  auto r = seams.resolve ? seams.resolve(t.host, t.port) : system_resolve(t.host, t.port);
  if (r && r->empty()) return unexpected(fail(Error::Kind::resolve, "host not found"));
  return r;
}

bool ip_literal(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A name TLS can check a certificate against: an IP address or DNS labels.
bool server_name_ok(const std::string& host) {
  if (ip_literal(host)) return true;
  std::string_view h = host;
  // One trailing dot marks a fully qualified name and is not part of the last label. A host of
  // just "." becomes empty and is refused.
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  // Length of the current label. In "a..b" the second dot finds it at 0 and the name is refused; a
  // label's 64th character is refused as well.
  std::size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Refuses a name that still ends in a dot after one was removed.
  return label > 0;
}

// A space or line break in the path, or a line break in the host, would change how the lines of
// the request head are split, so such a target is refused before anything is sent.
expected<void, Error> check_target(const HttpTarget& t) {
  if (t.path.find_first_of(" \r\n") != std::string::npos || t.host.find_first_of("\r\n") != std::string::npos)
    return unexpected(fail(Error::Kind::address, "bad address"));
  return {};
}

// Copies the PEM certificate blocks out of a bundle and leaves out the text between them. A block
// GnuTLS cannot import is skipped and the rest are still read; a BEGIN without an END stops the
// search. The result is an error only when no block was kept.
expected<std::string, Error> roots_from_text(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    const auto e = text.find(kEnd, b);
    if (e == std::string_view::npos) break;
    pos = e + kEnd.size();
    const std::string_view block = text.substr(b, pos - b);
    // Kept only when it reads as a certificate (GnuTLS, which the transport links already).
    gnutls_x509_crt_t cert = nullptr;
    // The block is a view into the bundle with no terminating zero, so its size goes along. The
    // cast only satisfies the field's type; the import takes the datum as const.
    const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(block.data())),
                               static_cast<unsigned>(block.size())};
    if (gnutls_x509_crt_init(&cert) == 0) {
      if (gnutls_x509_crt_import(cert, &datum, GNUTLS_X509_FMT_PEM) == 0) out.append(block).append("\n");
      gnutls_x509_crt_deinit(cert);
    }
  }
  if (out.empty()) return unexpected(fail(Error::Kind::tls, "no root certificates on this system"));
  return out;
}

// One open connection: the curl handle and its socket.
class Conn {
 public:
  // An empty err_ tells text() that libcurl has written no message yet.
  Conn() : h_(curl_easy_init()) { err_[0] = 0; }
  ~Conn() {
    // The handle goes first because libcurl does not copy the resolve list and may refer to it
    // until cleanup. roots_ is a member, so it outlives this body too.
    if (h_) curl_easy_cleanup(h_);
    if (resolve_) curl_slist_free_all(resolve_);
  }
  // A copy would free the same handle twice, and the handle holds a pointer to err_ inside this
  // object.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void stop_on(const std::atomic<bool>* stop) { stop_ = stop; }

  // Connects within `connect_timeout`, and before `end`.
  expected<void, Error> open(const HttpTarget& t, const asio::ip::address& addr, const Seams& seams,
                             std::chrono::milliseconds connect_timeout, Clock::time_point end) {
    if (!h_) return unexpected(fail(Error::Kind::connect, "cannot start a connection"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // Besides reporting the spent time early, this keeps a zero from reaching
    // CURLOPT_CONNECTTIMEOUT_MS, where it would mean libcurl's long default. Less than a
    // millisecond left counts as none.
    if (left.count() <= 0) return unexpected(fail(Error::Kind::timeout, kReadTimedOut));
    connect_timeout = std::min(connect_timeout, left);
    // The host is kept without brackets, so a colon in it means an IPv6 literal, which a URL has
    // to bracket.
    const bool v6 = t.host.find(':') != std::string::npos;
    const std::string host_part = v6 ? "[" + t.host + "]" : t.host;
    // The path is a bare "/" because libcurl sends no request here; the real path is in the head
    // that write() sends.
    const std::string url = std::string(t.https ? "https://" : "http://") + host_part + ":" + std::to_string(t.port) + "/";
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err_);
    // Makes curl_easy_perform() return once TCP and TLS are up, leaving the connection to
    // curl_easy_send() and curl_easy_recv().
    curl_easy_setopt(h_, CURLOPT_CONNECT_ONLY, 1L);
    // Keeps libcurl from using signals for its timeouts, which does not mix with threads.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    // An empty proxy string also overrides the proxy environment variables, so the connection goes
    // straight to the chosen address.
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!ip_literal(t.host)) {
      // Our lookup decides the address; libcurl must not look again.
      const std::string a = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
      // The entry reads host:port:address, with an IPv6 address in brackets. The URL keeps the
      // name, so the certificate is still checked against it, while the connection goes to the
      // address the caller picked; fetch() relies on this, having judged that very address. The
      // list is held in a member because libcurl does not copy it.
      resolve_ = curl_slist_append(nullptr, (t.host + ":" + std::to_string(t.port) + ":" + a).c_str());
      curl_easy_setopt(h_, CURLOPT_RESOLVE, resolve_);
    }
    if (t.https) {
      auto roots = seams.trust_bundle ? tls_roots_from(*seams.trust_bundle) : tls_roots();
      if (!roots) return unexpected(roots.error());
      // Moved into the member before the blob is made: with CURL_BLOB_NOCOPY libcurl reads these
      // bytes in place during the handshake.
      roots_ = std::move(*roots);
      curl_blob blob{roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
      // Clears the file and directory libcurl was built with, so the roots come from the blob
      // alone.
      curl_easy_setopt(h_, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h_, CURLOPT_CAINFO_BLOB, &blob);
      // Without ALPN no HTTP/2 is negotiated; the request head goes out as plain text that we
      // wrote ourselves.
      curl_easy_setopt(h_, CURLOPT_SSL_ENABLE_ALPN, 0L);
      // Lowest and highest version share one option value: TLS 1.2 up to 1.3.
      curl_easy_setopt(h_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
      // 2 demands that the certificate match the URL's host; VERIFYPEER alone checks just the
      // chain.
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    const CURLcode rc = curl_easy_perform(h_);
    if (rc != CURLE_OK) return unexpected(fail(Error::Kind::connect, text(rc)));
    curl_socket_t fd = CURL_SOCKET_BAD;
    // wait() polls this socket directly, so a connection without one is of no use.
    if (curl_easy_getinfo(h_, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
      return unexpected(fail(Error::Kind::connect, "no socket"));
    fd_ = fd;
    return {};
  }

  // Writes everything; each wait at most `step`, all of it before `end`.
  expected<void, Error> write(ByteSpan data, std::chrono::milliseconds step, Clock::time_point end) {
    std::size_t off = 0;
    while (off < data.size()) {
      std::size_t n = 0;
      const CURLcode rc = curl_easy_send(h_, data.data() + off, data.size() - off, &n);
      if (rc == CURLE_OK) {
        // A send may take only part of the data, so the offset moves by what was taken. Progress
        // also gives the next wait a full step again, and `end` bounds the total.
        off += n;
        continue;
      }
      if (rc != CURLE_AGAIN) return unexpected(fail(Error::Kind::io, text(rc)));
      KORVAN_TRY(wait(POLLOUT, step, end, kWriteTimedOut));
    }
    return {};
  }

  // Reads to the end of the connection.
  expected<Bytes, Error> read_all(std::size_t limit, std::chrono::milliseconds step, Clock::time_point end) {
    Bytes out;
    std::array<std::uint8_t, kReadStep> buf;
    for (;;) {
      std::size_t n = 0;
      // Read first and poll only on CURLE_AGAIN: TLS may hold decrypted bytes already, and poll()
      // on the socket would not show them.
      const CURLcode rc = curl_easy_recv(h_, buf.data(), buf.size(), &n);
      if (rc == CURLE_OK) {
        if (n == 0) return out;
        // Checked before appending, so `out` never grows beyond the limit; an answer of exactly
        // `limit` bytes is accepted.
        if (out.size() + n > limit) return unexpected(fail(Error::Kind::too_large, "answer too large"));
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        continue;
      }
      if (rc == CURLE_AGAIN) {
        // Running out of time is an error even when part of the answer has arrived, unlike a
        // dropped connection below.
        KORVAN_TRY(wait(POLLIN, step, end, kReadTimedOut));
        continue;
      }
      // A peer that drops the connection (over TLS: without its closing
      // alert) after its answer still gave that answer.
      if (!out.empty()) return out;
      return unexpected(fail(Error::Kind::io, text(rc)));
    }
  }

  // Reads what has arrived into `buf`, each wait at most `step`, none past
  // `end`; 0 at the end. A peer that drops the connection without its
  // closing alert after `got_some` bytes has ended its answer.
  expected<std::size_t, Error> read_some(std::span<std::uint8_t> buf, std::chrono::milliseconds step,
                                         Clock::time_point end, bool got_some) {
    for (;;) {
      std::size_t n = 0;
      const CURLcode rc = curl_easy_recv(h_, buf.data(), buf.size(), &n);
      if (rc == CURLE_OK) return n;
      if (rc == CURLE_AGAIN) {
        KORVAN_TRY(wait(POLLIN, step, end, kReadTimedOut));
        continue;
      }
      // Looks like an orderly end to the caller; get_streamed() then calls finish() on the answer
      // it has so far.
      if (got_some) return 0;
      return unexpected(fail(Error::Kind::io, text(rc)));
    }
  }

 private:
  // Prefers the detailed message libcurl wrote into err_ over the general text for the code.
  std::string text(CURLcode rc) const { return err_[0] ? std::string(err_) : std::string(curl_easy_strerror(rc)); }

  // Waits until the socket is ready, the step or the overall time runs out, or the stop flag is
  // set. Errors and hang-ups on the socket also count as ready; the send or receive that follows
  // reports them.
  expected<void, Error> wait(short events, std::chrono::milliseconds step, Clock::time_point end,
                             std::string_view step_text) {
    const auto now = Clock::now();
    if (now >= end) return unexpected(fail(Error::Kind::timeout, kReadTimedOut));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    // Decides which limit a timeout is blamed on. With a step of 20000 ms and 5000 ms left, the
    // wait lasts 5000 and reports kReadTimedOut, even during a write; otherwise step_text is used.
    const bool overall = left <= step;
    // At least 1 ms, since a remainder below a millisecond is rounded down to 0.
    const auto ms = std::max<std::chrono::milliseconds::rep>(1, std::min(left, step).count());
    pollfd p{static_cast<int>(fd_), events, 0};
    const auto until = now + std::chrono::milliseconds(ms);
    int rc;
    for (;;) {
      if (stop_ && stop_->load()) return unexpected(fail(Error::Kind::stopped, kCancelled));
      // Worked out anew from a fixed `until` on each pass, so interrupted polls do not lengthen
      // the wait.
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      // With a stop flag the wait is cut up: 120 ms becomes about 50, 50 and 20. Without one, a
      // single poll covers all of it.
      const auto slice = stop_ ? std::min<std::chrono::milliseconds::rep>(rest, kStopLook.count()) : rest;
      // A negative timeout would make poll() wait for ever, so a `rest` that has slipped below
      // zero becomes 0.
      rc = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(slice, 0)));
      if (rc < 0 && errno == EINTR) continue;
      // Ends on an event, an error or the last slice; an earlier slice that ran out goes round to
      // look at the flag again.
      if (rc != 0 || rest <= slice) break;
    }
    if (rc < 0) return unexpected(fail(Error::Kind::io, std::strerror(errno)));
    if (rc == 0) return unexpected(fail(Error::Kind::timeout, overall ? kReadTimedOut : step_text));
    return {};
  }

  CURL* h_;
  // Not owned: the flag must outlive the connection. Null means the request cannot be stopped.
  const std::atomic<bool>* stop_ = nullptr;
  curl_slist* resolve_ = nullptr;
  curl_socket_t fd_ = CURL_SOCKET_BAD;
  std::string roots_;
  char err_[CURL_ERROR_SIZE + 1];
};

// Limits for one request. The two timeouts bound single waits and start afresh after progress,
// while `end` is fixed and bounds them all together, connecting included.
struct Exchange {
  std::chrono::milliseconds read_timeout;
  std::chrono::milliseconds write_timeout;
  std::size_t limit;
  Clock::time_point end;  // of the whole exchange
  const std::atomic<bool>* stop = nullptr;
};

// Runs one request over a fresh connection: connect, head, optional body, then read until the peer
// closes. The connection closes when `c` goes out of scope, on errors too.
expected<Bytes, Error> exchange(const HttpTarget& t, const asio::ip::address& addr, std::string_view head,
                                const std::optional<Bytes>& body, const Exchange& x, const Seams& seams) {
  global_init();
  // Looked at before connecting because curl_easy_perform() does not watch the flag; after that,
  // wait() does.
  if (x.stop && x.stop->load()) return unexpected(fail(Error::Kind::stopped, kCancelled));
  Conn c;
  c.stop_on(x.stop);
  KORVAN_TRY(c.open(t, addr, seams, kConnectTimeout, x.end));
  const auto end = x.end;
  KORVAN_TRY(c.write(as_bytes(head), x.write_timeout, end));
  if (body) KORVAN_TRY(c.write(*body, x.write_timeout, end));
  return c.read_all(x.limit, x.read_timeout, end);
}

}  // namespace

// An unreadable file gives empty text, which ends in the same error as a bundle with no usable
// certificate.
expected<std::string, Error> tls_roots_from(const std::string& pem_path) {
  std::ifstream in(pem_path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  return roots_from_text(ss.str());
}

expected<std::string, Error> tls_roots() {
  // Read once per process, and a failure is kept as well, so a changed bundle is seen only after a
  // restart. Callers get a copy, which Conn::open() can move from.
  static const expected<std::string, Error> roots = tls_roots_from(std::string(kSystemBundle));
  return roots;
}

expected<Bytes, Error> send_request(std::string_view method, std::string_view url, const Headers& headers,
                                    const std::optional<Bytes>& body, std::chrono::milliseconds read_timeout,
                                    std::size_t limit, const Seams& seams) {
  return send_request(method, url, headers, body, Timing::per_read(read_timeout), limit, seams);
}

expected<Bytes, Error> send_request(std::string_view method, std::string_view url, const Headers& headers,
                                    const std::optional<Bytes>& body, const Timing& timing, std::size_t limit,
                                    const Seams& seams) {
  // Taken before the lookup, so time spent resolving leaves less for the connection and the
  // exchange.
  const auto end = Clock::now() + timing.total;
  auto t = parse_url(url);
  if (!t) return unexpected(t.error());
  KORVAN_TRY(check_target(*t));
  auto head = request_head(method, *t, headers, body, "application/json");
  if (!head) return unexpected(head.error());
  // Plain http skips this check, as there is no certificate to match the name with.
  if (t->https && !server_name_ok(t->host)) return unexpected(fail(Error::Kind::address, "invalid dns name"));
  auto addrs = resolve(seams, *t);
  if (!addrs) return unexpected(addrs.error());
  // Only the first address is tried; if it does not connect, the request fails.
  return exchange(*t, addrs->front(), *head, body, {timing.read, kWriteTimeout, limit, end, timing.stop}, seams);
}

expected<std::uint16_t, Error> get_streamed(std::string_view url, std::string_view user_agent, std::size_t limit,
                                            std::chrono::milliseconds timeout, std::chrono::milliseconds total,
                                            const AnswerStream::Piece& piece, const Seams& seams) {
  auto t = parse_url(url);
  if (!t) return unexpected(t.error());
  KORVAN_TRY(check_target(*t));
  auto head = request_head("GET", *t, {}, std::nullopt, "*/*", user_agent);
  if (!head) return unexpected(head.error());
  if (t->https && !server_name_ok(t->host)) return unexpected(fail(Error::Kind::address, "invalid dns name"));
  auto addrs = resolve(seams, *t);
  if (!addrs) return unexpected(addrs.error());
  global_init();
  // A host that sends a byte before each time-out still ends by then.
  const auto end = Clock::now() + total;
  Conn c;
  KORVAN_TRY(c.open(*t, addrs->front(), seams, timeout, end));
  KORVAN_TRY(c.write(as_bytes(*head), timeout, end));
  std::uint64_t received = 0;
  // Wraps the caller's `piece` with a running total of the bytes handed on. With a limit of 100
  // and 90 received, a piece of 20 exceeds the 10 left and fails before the caller sees it. The
  // inner min keeps the unsigned subtraction from wrapping.
  const AnswerStream::Piece counted = [&](ByteSpan data) -> expected<void, Error> {
    if (data.size() > limit - std::min<std::uint64_t>(received, limit))
      return unexpected(fail(Error::Kind::too_large, "answer too large"));
    received += data.size();
    return piece(data);
  };
  AnswerStream answer;
  // One buffer for the whole transfer.
  std::vector<std::uint8_t> buf(kStreamStep);
  bool got_some = false;
  // Stops as soon as the answer is complete, without waiting for the peer to close the connection.
  while (!answer.done()) {
    auto n = c.read_some(buf, timeout, end, got_some);
    if (!n) return unexpected(n.error());
    if (*n == 0) {
      KORVAN_TRY(answer.finish());
      break;
    }
    // From now on read_some() takes a dropped connection as the end of the answer instead of an
    // error.
    got_some = true;
    KORVAN_TRY(answer.feed(ByteSpan(buf.data(), *n), counted));
  }
  // The status is passed on as received; judging it is left to the caller.
  return answer.status();
}

expected<HttpAnswer, Error> get(std::string_view url, std::chrono::milliseconds read_timeout, const Seams& seams) {
  // The whole answer is collected, up to kAnswerLimit, before read_response() parses it.
  auto raw = send_request("GET", url, {}, std::nullopt, read_timeout, kAnswerLimit, seams);
  if (!raw) return unexpected(raw.error());
  return read_response(*raw);
}

expected<HttpAnswer, Error> post(std::string_view url, const Headers& headers, const Bytes& body,
                                 std::chrono::milliseconds read_timeout, const Seams& seams) {
  return post(url, headers, body, Timing::per_read(read_timeout), seams);
}

expected<HttpAnswer, Error> post(std::string_view url, const Headers& headers, const Bytes& body, const Timing& timing,
                                 const Seams& seams) {
  auto raw = send_request("POST", url, headers, body, timing, kAnswerLimit, seams);
  if (!raw) return unexpected(raw.error());
  return read_response(*raw);
}

namespace {

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The next address from a redirect answer's Location line.
expected<std::string, Error> redirect_target(const Bytes& raw, const HttpTarget& current) {
  const std::size_t n = std::min(raw.size(), kRedirectSearch);
  // Bytes that are not UTF-8 only matter inside lines we do not read.
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), n);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The last line may lack a newline; it is then read to the end of the text, and pos ends the
    // loop.
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line ends the headers, so a "location:" inside the body is not taken for one.
    if (line.empty()) break;
    const auto colon = line.find(':');
    // 8 is the length of "location", so lines with another name length, or with no colon, are
    // passed over without a copy. The first Location line decides.
    if (colon != 8) continue;
    std::string name(line.substr(0, 8));
    for (auto& c : name) c = lower(c);
    if (name != "location") continue;
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return unexpected(fail(Error::Kind::redirect, "bad redirect"));
    if (v.starts_with("https://")) return std::string(v);
    // A path alone stays on the current host. Port 8443 is carried over as ":8443", while 443 is
    // left out as the https default.
    if (v.starts_with("/")) {
      const bool v6 = current.host.find(':') != std::string::npos;
      std::string next = "https://" + (v6 ? "[" + current.host + "]" : current.host);
      if (current.port != 443) next += ":" + std::to_string(current.port);
      return next + std::string(v);
    }
    // Any other form is refused, such as an http address or a path without a leading slash.
    return unexpected(fail(Error::Kind::redirect, "bad redirect"));
  }
  return unexpected(fail(Error::Kind::redirect, "redirect without location"));
}

}  // namespace

expected<Bytes, Error> fetch(std::string_view url, const Seams& seams) {
  std::string next(url);
  // Each round treats its address as new: the scheme, lookup, address and name checks run again
  // for a redirect target just as for the first URL.
  for (int request = 1;; ++request) {
    auto t = parse_url(next);
    if (!t) return unexpected(t.error());
    if (!t->https) return unexpected(fail(Error::Kind::address, "only https"));
    auto addrs = resolve(seams, *t);
    if (!addrs) return unexpected(addrs.error());
    // The conditional yields a temporary std::function either way; binding it to the const
    // reference keeps it alive for the rest of the round.
    const auto& judge = seams.is_public ? seams.is_public : std::function<bool(const asio::ip::address&)>(is_public);
    // Picks the first address that passes, so a host with one private and one public address is
    // reached at the public one. exchange() gets this address, not the front of the list.
    auto it = std::find_if(addrs->begin(), addrs->end(), judge);
    if (it == addrs->end()) return unexpected(fail(Error::Kind::address, "no public address"));
    KORVAN_TRY(check_target(*t));
    if (!server_name_ok(t->host)) return unexpected(fail(Error::Kind::address, "invalid dns name"));
    auto head = request_head("GET", *t, {}, std::nullopt, "image/png, image/jpeg, image/gif, image/webp");
    if (!head) return unexpected(head.error());
    // Each request in a redirect chain gets a full time budget of its own.
    const auto end = Clock::now() + Timing::per_read(kPictureRead).total;
    auto raw = exchange(*t, *it, *head, std::nullopt, {kPictureRead, kPictureWrite, kPictureLimit, end}, seams);
    if (!raw) return unexpected(raw.error());
    auto answer = read_response(*raw);
    if (!answer) return unexpected(answer.error());
    if (answer->status >= 300 && answer->status <= 399) {
      auto to = redirect_target(*raw, *t);
      if (!to) return unexpected(to.error());
      // Four requests mean at most three redirects followed: a redirect in answer to the fourth
      // fails here.
      if (request >= kMaxRequests) return unexpected(fail(Error::Kind::redirect, "too many redirects"));
      next = std::move(*to);
      continue;
    }
    // Only 200 counts as a picture; other 2xx codes fail like error codes do.
    if (answer->status == 200) return std::move(answer->body);
    return unexpected(fail(Error::Kind::status, "HTTP " + std::to_string(answer->status)));
  }
}

}  // namespace korvan::http
