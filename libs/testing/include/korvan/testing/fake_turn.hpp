#pragma once
// A TURN server in the test's own loop: answers Allocate with a 401 and then
// a signed success, signs every later answer with the key of the user named,
// and records what arrives. Nothing here retransmits or expires.
#include <algorithm>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvan/turn/stun.hpp"

namespace korvan::test {

struct FakeTurn {
  using Udp = asio::ip::udp;
  explicit FakeTurn(asio::any_io_executor ex, const char* ip = "127.0.0.1")
      : sock(ex, Udp::endpoint(asio::ip::make_address(ip), 0)) {
    sock.non_blocking(true);
    addr = sock.local_endpoint();
  }

  Udp::socket sock;
  Udp::endpoint addr;
  Udp::endpoint client;  // where the last datagram came from
  Udp::endpoint relayed{asio::ip::make_address("127.0.0.1"), 49152};
  std::map<std::string, std::string> users{{"user", "pass"}};
  bool answer = true;
  bool realm_in_401 = true;
  std::vector<stun::Message> requests;  // every STUN request
  std::vector<Bytes> data;              // payloads of Send indications and ChannelData
  std::map<std::uint16_t, Udp::endpoint> channels;
  // Users whose Refresh is refused with 441, as a server refuses a renewal.
  std::vector<std::string> refresh_refused;
  // The user that made the allocation: as a real TURN server does, requests
  // on it under any other name get 441.
  std::optional<std::string> owner;

  stun::Key key_for(const std::string& user) const {
    auto it = users.find(user);
    return stun::long_term_key(as_bytes(user), as_bytes("realm"), as_bytes(it == users.end() ? "" : it->second));
  }

  void send(const Bytes& b) { sock.send_to(asio::buffer(b), client); }

  // Handles everything waiting on the socket.
  void pump() {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      std::error_code ec;
      const std::size_t n = sock.receive_from(asio::buffer(buf), client, 0, ec);
      if (ec) return;
      ByteSpan d(buf.data(), n);
      if (auto cd = stun::read_channel_data(d)) {
        data.emplace_back(d.begin() + 4, d.begin() + 4 + static_cast<std::ptrdiff_t>(cd->length));
        continue;
      }
      auto dec = stun::decode(d);
      if (!dec) continue;
      const auto& m = dec->message;
      if (m.cls == stun::Class::Indication) {
        if (const auto* a = m.find(stun::attr::Data)) data.push_back(a->data);
        continue;
      }
      requests.push_back(m);
      if (answer) respond(m, dec->integrity_offset.has_value());
    }
  }

  // Handles datagrams as they arrive until the socket is closed; the loop
  // may outlive this server, and touches nothing of it once woken by the close.
  asio::awaitable<void> serve() {
    for (;;) {
      pump();
      std::error_code ec;
      co_await sock.async_wait(Udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  void respond(const stun::Message& m, bool signed_request) {
    stun::Message r;
    r.method = m.method;
    r.transaction_id = m.transaction_id;
    const auto* user = m.find(stun::attr::Username);
    if (!signed_request || !user || !users.contains(user->text)) {
      r.cls = stun::Class::Error;
      r.attributes.push_back(stun::Attribute::error_code(401, "Unauthorized"));
      if (realm_in_401) {
        r.attributes.push_back(stun::Attribute::with_text(stun::attr::Realm, "realm"));
        r.attributes.push_back(stun::Attribute::with_text(stun::attr::Nonce, "nonce"));
      }
      send(stun::encode(r));
      return;
    }
    const bool stranger = m.method != stun::Method::Allocate && owner && *owner != user->text;
    if (stranger || (m.method == stun::Method::Refresh &&
                     std::find(refresh_refused.begin(), refresh_refused.end(), user->text) != refresh_refused.end())) {
      r.cls = stun::Class::Error;
      r.attributes.push_back(stun::Attribute::error_code(441, "Wrong Credentials"));
      send(stun::encode(r, key_for(user->text)));
      return;
    }
    r.cls = stun::Class::Success;
    if (m.method == stun::Method::Allocate) {
      owner = user->text;
      r.attributes.push_back(stun::Attribute::with_address(stun::attr::XorRelayedAddress, relayed));
      r.attributes.push_back(stun::Attribute::with_address(stun::attr::XorMappedAddress, client));
    }
    if (const auto* l = m.find(stun::attr::Lifetime)) r.attributes.push_back(*l);
    if (m.method == stun::Method::ChannelBind)
      channels[static_cast<std::uint16_t>(m.find(stun::attr::ChannelNumber)->number)] =
          m.find(stun::attr::XorPeerAddress)->address;
    send(stun::encode(r, key_for(user->text)));
  }

  // Relayed data from a peer: as a Data indication, or ChannelData once bound.
  void from_peer(const Udp::endpoint& peer, ByteSpan payload, bool as_channel = false) {
    if (as_channel) {
      for (const auto& [ch, p] : channels)
        if (p == peer) {
          send(stun::channel_data(ch, payload));
          return;
        }
    }
    stun::Message m;
    m.method = stun::Method::Data;
    m.cls = stun::Class::Indication;
    m.attributes.push_back(stun::Attribute::with_address(stun::attr::XorPeerAddress, peer));
    m.attributes.push_back(stun::Attribute::with_data(stun::attr::Data, payload));
    send(stun::encode(m));
  }
};

}  // namespace korvan::test
