/*
 * Lets a test drive a server::State with no network under it. connect() puts an entry with a
 * recording link and a new send queue into the session map, and sent() reads back from that queue
 * the messages of one type that the State left for that person.
 */
#pragma once
// A SessionLink that records what the State did to it.
#include <memory>
#include <string>
#include <vector>

#include "korvan/server/core/state.hpp"

namespace korvan::test {

struct FakeLink : server::SessionLink {
  server::LinkKind link_kind = server::LinkKind::quic;
  server::LinkStats link_stats;
  server::Traffic link_traffic;
  std::vector<std::pair<std::uint32_t, std::string>> closes;
  int datagrams = 0;

  server::LinkKind kind() const override { return link_kind; }
  void close(std::uint32_t code, const std::string& reason) override { closes.emplace_back(code, reason); }
  server::LinkStats stats() const override { return link_stats; }
  server::Traffic traffic() const override { return link_traffic; }
  void send_datagram(ByteSpan) override { ++datagrams; }
};

// Adds a connected person to the State; returns its link.
inline std::shared_ptr<FakeLink> connect(server::State& s, std::uint32_t id, std::uint32_t channel = 1,
                                         server::LinkKind kind = server::LinkKind::quic) {
  auto link = std::make_shared<FakeLink>();
  link->link_kind = kind;
  server::SessionEntry e;
  e.id = id;
  e.link = link;
  e.user.session = id;
  e.user.channel = channel;
  e.user.display_name = "p" + std::to_string(id);
  e.queue = std::make_shared<server::SendQueue>();
  // emplace does not replace an existing entry: with an id that is already in the map, the
  // returned link belongs to no session.
  s.sessions.emplace(id, std::move(e));
  return link;
}

// Messages of other types are skipped and not put back, so a test that wants two types from one
// step cannot get them with two calls.
template <class M>
std::vector<M> sent(server::State& s, std::uint32_t id) {
  std::vector<M> out;
  for (auto& item : s.sessions.at(id).queue->take_all())
    if (auto* m = std::get_if<M>(&item.body)) out.push_back(*m);
  return out;
}

}  // namespace korvan::test
