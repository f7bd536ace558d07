#pragma once
// A transport link that records what the server did to it, and helpers that
// put fake people into a State.
#include <memory>
#include <string>
#include <vector>

#include "korvan/server/core/state.hpp"

namespace korvan::test {

class FakeLink final : public link::detail::LinkImpl {
 public:
  Kind link_kind = Kind::Quic;
  link::TransportStats stats;
  std::chrono::microseconds round_trip{0};
  std::vector<std::pair<std::uint32_t, std::string>> closes;
  int datagrams = 0;
  std::optional<asio::ip::udp::endpoint> address;

  Kind kind() const override { return link_kind; }
  void close(std::uint32_t code, ByteSpan reason) override {
    closes.emplace_back(code, std::string(reason.begin(), reason.end()));
  }
  link::Result<void> send_datagram(ByteSpan) override {
    ++datagrams;
    return {};
  }
  link::TransportStats transport_stats() const override { return stats; }
  std::optional<std::chrono::microseconds> rtt() const override { return round_trip; }

  // Nothing below is used by the State.
  asio::awaitable<link::Result<link::BiStream>> open_bi() override { co_return unexpected(gone()); }
  asio::awaitable<link::Result<link::BiStream>> accept_bi() override { co_return unexpected(gone()); }
  asio::awaitable<link::Result<link::SendStream>> open_uni() override { co_return unexpected(gone()); }
  asio::awaitable<link::Result<link::RecvStream>> accept_uni() override { co_return unexpected(gone()); }
  asio::awaitable<link::Result<Bytes>> read_datagram() override { co_return unexpected(gone()); }
  std::optional<link::CloseInfo> close_info() const override { return std::nullopt; }
  std::size_t max_datagram_size() const override { return 1200; }
  std::optional<asio::ip::udp::endpoint> peer_address() const override { return address; }
  std::optional<std::array<std::uint8_t, 32>> auth_exporter() const override { return std::nullopt; }

 private:
  static link::LinkError gone() { return link::LinkError::connect("fake link"); }
};

// Adds a connected person to the State; returns its link, or nothing when the id is refused.
inline std::shared_ptr<FakeLink> connect(server::State& s, std::uint32_t id, std::uint32_t channel = server::kLobby,
                                         Bytes identity_key = {},
                                         link::detail::LinkImpl::Kind kind = link::detail::LinkImpl::Kind::Quic) {
  auto fake = std::make_shared<FakeLink>();
  fake->link_kind = kind;
  server::SessionEntry e;
  e.id = id;
  e.link = Link(fake);
  e.user.channel = channel;
  e.user.identity_key = std::move(identity_key);
  e.user.display_name = "p" + std::to_string(id);
  e.queue = std::make_shared<server::SendQueue>();
  if (!state::insert_session(s, std::move(e))) return nullptr;
  return fake;
}

// Gives a connected person the shape a test needs (rank, rights, the AI's
// flag) as if their login had left them so; nobody is told.
template <class F>
void reshape_person(server::State& s, std::uint32_t id, F&& f) {
  auto e = state::erase_session(s, id);
  if (!e) return;
  f(*e);
  (void)state::insert_session(s, std::move(*e));
}

inline server::SendQueue& queue_of(const server::State& s, std::uint32_t id) { return *s.sessions().find(id)->queue; }

inline const proto::UserState& user_of(const server::State& s, std::uint32_t id) {
  return s.sessions().find(id)->user;
}

template <class M>
std::vector<M> sent(server::State& s, std::uint32_t id) {
  std::vector<M> out;
  for (auto& item : queue_of(s, id).take_all())
    if (auto* m = std::get_if<M>(&item.body())) out.push_back(*m);
  return out;
}

}  // namespace korvan::test
