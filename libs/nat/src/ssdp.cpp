#include "korvan/nat/ssdp.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "korvan/base/files.hpp"
#include "korvan/base/utf8.hpp"
#include "socket.hpp"
#include "text.hpp"

namespace korvan::nat::ssdp {
namespace {

constexpr Ipv4 kGroup = Ipv4::of(239, 255, 255, 250);
constexpr std::uint16_t kPort = 1900;

}  // namespace

Bytes search_request(std::string_view target) {
  std::string s = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ";
  s += target;
  s += "\r\n\r\n";
  return Bytes(s.begin(), s.end());
}

std::optional<http::HttpUrl> read_answer(ByteSpan datagram) {
  auto all = as_chars(datagram);
  if (!valid_utf8(all)) return std::nullopt;
  std::optional<std::string_view> location;
  std::size_t at = 0;
  bool first = true;
  while (at <= all.size()) {
    auto eol = all.find("\r\n", at);
    auto line = all.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    at = eol == std::string_view::npos ? all.size() + 1 : eol + 2;
    if (first) {
      first = false;
      // The status line as an HTTP answer's: a version token and a three-digit status.
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      auto version = line.substr(0, sp);
      auto code = line.substr(sp + 1).substr(0, line.substr(sp + 1).find(' '));
      if (version.size() < 5 || !text::istarts_with(version, "HTTP/") || code != "200") return std::nullopt;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::iequals(text::trim(line.substr(0, colon)), "location")) location = text::trim(line.substr(colon + 1));
  }
  if (!location) return std::nullopt;
  auto url = http::parse_url(*location);
  if (!url || !is_private_lan(url->host)) return std::nullopt;
  return url;
}

void Collector::offer(Ipv4 from, ByteSpan datagram) {
  if (from != gateway_) return;
  auto url = read_answer(datagram);
  if (!url || url->host != gateway_) return;
  bool known = std::any_of(locations_.begin(), locations_.end(), [&](const http::HttpUrl& u) {
    return u.host == url->host && u.port == url->port && u.path == url->path;
  });
  if (!known) locations_.push_back(std::move(*url));
}

std::vector<http::HttpUrl> search(Ipv4 local, Ipv4 gateway, std::chrono::milliseconds wait) {
  Collector collector(gateway);
  files::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return {};
  auto bind_to = sock::address(local, 0);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) return {};
  unsigned char ttl = 2;
  ::setsockopt(fd.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  auto group = sock::address(kGroup, kPort);
  auto send_all = [&] {
    for (auto target : kSearchTargets) {
      auto req = search_request(target);
      // A lost search is made up for by the repeat.
      (void)::sendto(fd.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
  };
  auto start = sock::Clock::now();
  auto deadline = start + wait;
  auto repeat_at = start + wait / 3;
  bool repeated = false;
  send_all();
  std::array<std::uint8_t, kReceiveBuffer> buf;
  for (;;) {
    auto now = sock::Clock::now();
    if (!repeated && now >= repeat_at) {
      send_all();
      repeated = true;
    }
    if (now >= deadline) break;
    long left = sock::millis_left(repeated ? deadline : repeat_at);
    sock::set_receive_timeout(fd.fd, std::max(1L, left));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    if (from.sin_family == AF_INET) collector.offer(sock::ipv4_of(from), ByteSpan(buf.data(), static_cast<std::size_t>(n)));
  }
  return collector.locations();
}

}  // namespace korvan::nat::ssdp
