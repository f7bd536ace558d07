#include "korvan/nat/http.hpp"

#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include "korvan/base/files.hpp"
#include "korvan/base/utf8.hpp"
#include "socket.hpp"
#include "text.hpp"

namespace korvan::nat::http {
namespace {

bool path_ok(std::string_view p) {
  for (unsigned char c : p)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

constexpr std::string_view kCrlf = "\r\n";

}  // namespace

std::string HttpUrl::to_string() const { return "http://" + host.to_string() + ":" + std::to_string(port) + path; }

std::optional<HttpUrl> parse_url(std::string_view raw) {
  auto t = text::trim(raw);
  constexpr std::string_view scheme = "http://";
  if (!text::istarts_with(t, scheme)) return std::nullopt;
  t.remove_prefix(scheme.size());
  auto end = t.find_first_of("/?#");
  auto authority = t.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : t.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  HttpUrl url;
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = text::decimal(authority.substr(colon + 1), 0xFFFF);
    if (!port) return std::nullopt;
    url.port = static_cast<std::uint16_t>(*port);
    host = authority.substr(0, colon);
  }
  auto addr = parse_ipv4(host);
  if (!addr) return std::nullopt;
  url.host = *addr;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string path(rest);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (!path_ok(path)) return std::nullopt;
  url.path = std::move(path);
  return url;
}

std::optional<HttpUrl> join_url(const HttpUrl& base, std::string_view raw) {
  auto ref = text::trim(raw);
  if (ref.empty()) return std::nullopt;
  if (text::istarts_with(ref, "http://")) return parse_url(ref);
  if (ref.find("://") != std::string_view::npos || ref.starts_with("//")) return std::nullopt;
  std::string path;
  if (ref[0] == '/') {
    path = ref;
  } else {
    std::string_view dir = base.path;
    dir = dir.substr(0, dir.find_first_of("?#"));
    auto slash = dir.rfind('/');
    path = slash == std::string_view::npos ? std::string("/") : std::string(dir.substr(0, slash + 1));
    path += ref;
  }
  return parse_url("http://" + base.host.to_string() + ":" + std::to_string(base.port) + path);
}

Bytes build_request(std::string_view method, const HttpUrl& url, const Headers& headers, ByteSpan body) {
  std::string head;
  head += method;
  head += ' ';
  head += url.path;
  head += " HTTP/1.1\r\nHost: ";
  head += url.host.to_string() + ":" + std::to_string(url.port) + "\r\n";
  for (auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// Chunked body from `data` on: the body, or incomplete, or malformed.
Parsed read_chunked(std::string_view data, HttpResponse&& response) {
  Bytes body;
  std::size_t at = 0;
  for (;;) {
    if (data.size() - at < 2) return Incomplete{};
    auto eol = data.find(kCrlf, at);
    if (eol == std::string_view::npos) return Incomplete{};
    auto line = data.substr(at, eol - at);
    if (!valid_utf8(line)) return Malformed{};
    line = text::trim(line.substr(0, line.find(';')));
    auto size = text::hexadecimal(line, ~std::uint64_t{0});
    if (!size) return Malformed{};
    if (*size == 0) break;
    if (*size > kMaxAnswer) return Malformed{};
    std::size_t start = eol + 2;
    if (data.size() - start < *size + 2) return Incomplete{};
    body.insert(body.end(), data.begin() + static_cast<std::ptrdiff_t>(start),
                data.begin() + static_cast<std::ptrdiff_t>(start + *size));
    if (data.substr(start + *size, 2) != kCrlf) return Malformed{};
    at = start + *size + 2;
  }
  response.body = std::move(body);
  return std::move(response);
}

}  // namespace

Parsed parse_response(ByteSpan received, bool final) {
  auto all = as_chars(received);
  auto head_end = all.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (final) return Malformed{};
    return Incomplete{};
  }
  auto head = all.substr(0, head_end);
  if (!valid_utf8(head)) return Malformed{};
  HttpResponse response;
  std::size_t at = 0;
  bool first = true;
  while (at <= head.size()) {
    auto eol = head.find(kCrlf, at);
    auto line = head.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    at = eol == std::string_view::npos ? head.size() + 1 : eol + 2;
    if (first) {
      first = false;
      auto sp = line.find(' ');
      auto version = line.substr(0, sp);
      if (version.size() < 5 || !text::istarts_with(version, "HTTP/") || sp == std::string_view::npos) return Malformed{};
      auto rest = line.substr(sp + 1);
      auto code = rest.substr(0, rest.find(' '));
      if (code.size() != 3) return Malformed{};
      auto status = text::decimal(code, 999);
      if (!status || code[0] == '+' || *status < 100 || *status > 599) return Malformed{};
      response.status = static_cast<std::uint16_t>(*status);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed{};
    response.headers.emplace_back(std::string(text::trim(line.substr(0, colon))),
                                  std::string(text::trim(line.substr(colon + 1))));
  }
  auto body = all.substr(head_end + 4);
  const std::pair<std::string, std::string>* encoding = nullptr;
  const std::pair<std::string, std::string>* length = nullptr;
  for (auto& h : response.headers) {
    if (!encoding && text::iequals(h.first, "Transfer-Encoding")) encoding = &h;
    if (!length && text::iequals(h.first, "Content-Length")) length = &h;
  }
  if (encoding && text::lower(encoding->second).find("chunked") != std::string::npos) {
    auto parsed = read_chunked(body, std::move(response));
    if (final && std::holds_alternative<Incomplete>(parsed)) return Malformed{};
    return parsed;
  }
  if (length) {
    auto n = text::decimal(length->second, ~std::uint64_t{0});
    if (!n) return Malformed{};
    if (body.size() < *n) {
      if (final) return Malformed{};
      return Incomplete{};
    }
    response.body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*n));
    return response;
  }
  if (response.status == 204 || response.status == 304 || response.status < 200) return response;
  if (!final) return Incomplete{};
  response.body.assign(body.begin(), body.end());
  return response;
}

namespace {

bool connect_within(int fd, const sockaddr_in& to, long ms) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (r != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::max(1L, ms)));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

expected<HttpResponse, HttpFailure> exchange(const HttpUrl& url, ByteSpan request, std::chrono::milliseconds timeout) {
  auto deadline = sock::Clock::now() + timeout;
  files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return unexpected(Error::transport());
  if (!connect_within(fd.fd, sock::address(url.host, url.port), static_cast<long>(timeout.count())))
    return unexpected(Error::transport());
  int one = 1;
  ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::size_t sent = 0;
  while (sent < request.size()) {
    long left = sock::millis_left(deadline);
    if (left == 0) return unexpected(Error::transport());
    sock::set_send_timeout(fd.fd, left);
    ssize_t n = ::send(fd.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unexpected(Error::transport());
    sent += static_cast<std::size_t>(n);
  }

  Bytes received;
  std::uint8_t buf[8192];
  for (;;) {
    long left = sock::millis_left(deadline);
    if (left == 0) return unexpected(Error::transport());
    sock::set_receive_timeout(fd.fd, left);
    ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(Error::transport());
    if (n == 0) {
      auto parsed = parse_response(received, true);
      if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
      return unexpected(Error::bad_answer());
    }
    received.insert(received.end(), buf, buf + n);
    if (received.size() > kMaxAnswer) return unexpected(Error::bad_answer());
    auto parsed = parse_response(received, false);
    if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
    if (std::holds_alternative<Malformed>(parsed)) return unexpected(Error::bad_answer());
  }
}

}  // namespace korvan::nat::http
