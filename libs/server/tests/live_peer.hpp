/*
 * Runs a whole client as coroutines round one LivePeer that they share through a shared_ptr.
 * arrive() connects, opens the control stream, creates the session and then spawns the three
 * reading loops. read_control() feeds the session, keeps its events and has pump() send the
 * session's replies, while read_voice() and accept_blobs() collect datagrams and streams. A loop
 * ends when its read fails, which Leaving brings about by closing the links.
 */
#pragma once
// A real client for the live server tests: a QUIC link with an end-to-end
// session, on the test's loop, keeping every event, message, voice frame and
// picture it got.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/net/blob.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"

namespace korvan::test {

struct LivePeer {
  std::string name;
  quic::Connected conn;
  control::Stream stream;
  // Empty until arrive() has the server's key and the channel binding. The query methods below
  // dereference it unchecked, so call them on a peer that arrive() has returned.
  std::optional<e2e::Session> s;
  std::vector<e2e::Event> events;
  std::vector<proto::Envelope> seen;  // everything the server sent, in order
  std::vector<e2e::VoiceFrame> heard;
  // Set while a pump() is sending; a second caller then leaves at once.
  bool pumping = false;
  bool closed = false;
  // A hung program: its link stays up, but nothing it is sent gets an answer.
  bool frozen = false;
  std::vector<blob::Received> blobs;

  // Of its channel's group: 0 while it has none.
  std::uint64_t members() const {
    const auto& g = s->channel_group();
    return g && g->active() ? g->active()->secured.members.size() : 0;
  }
  std::uint64_t epoch() const {
    const auto& g = s->channel_group();
    // 0 also stands for no active group, so a test cannot tell the two apart by this value.
    return g && g->active() ? g->active()->secured.group.epoch() : 0;
  }

  std::optional<proto::UserState> user(std::string_view name) const {
    for (const auto& [id, u] : s->users())
      if (u.display_name == name) return u;
    return std::nullopt;
  }
  std::optional<std::uint32_t> channel(std::string_view path) const {
    // Builds each channel's path from the leaf up, until a parent id is not in the map: "Games"
    // below "Lobby" becomes "Lobby/Games".
    for (const auto& [id, c] : s->channels()) {
      std::string p = c.name;
      for (auto up = s->channels().find(c.parent); up != s->channels().end(); up = s->channels().find(up->second.parent))
        p = up->second.name + "/" + p;
      if (p == path) return id;
    }
    return std::nullopt;
  }
  // Private texts from the user with that key.
  std::vector<std::string> privates_from(ByteSpan key) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* c = e.get<e2e::Event::PrivateChat>(); c && std::ranges::equal(c->from.bytes(), key))
        out.push_back(c->text);
    return out;
  }
  std::vector<std::string> chats() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* c = e.get<e2e::Event::Chat>()) out.push_back(c->text);
    return out;
  }
};
using LivePeerPtr = std::shared_ptr<LivePeer>;

inline asio::awaitable<void> pump(LivePeerPtr p) {
  // The send below suspends, so the test and read_control() can both want to pump. One sender at a
  // time keeps the envelopes in the order they were popped, and the caller that leaves loses
  // nothing, as the running loop goes on until the queue is empty.
  if (p->pumping) co_return;
  p->pumping = true;
  while (auto e = p->s->pop_outgoing()) {
    const proto::Envelope env = std::move(*e);
    if (!co_await control::send(p->stream.send, env)) break;
  }
  p->pumping = false;
}

inline asio::awaitable<void> read_control(LivePeerPtr p) {
  for (;;) {
    auto env = co_await control::recv(p->stream.reader);
    if (!env || !*env) break;
    const proto::Envelope e = std::move(**env);
    // Still reads, so the stream keeps draining, but neither `seen` nor the session learns of the
    // message.
    if (p->frozen) continue;
    p->seen.push_back(e);
    (void)p->s->dispatch(e);
    while (auto ev = p->s->pop_event()) p->events.push_back(std::move(*ev));
    // dispatch() may have queued replies; they go out before the next message is read.
    co_await pump(p);
  }
  p->closed = true;
}

inline asio::awaitable<void> read_voice(LivePeerPtr p) {
  for (;;) {
    auto d = co_await link::read_datagram(p->conn.link);
    if (!d) break;
    // A datagram that does not open is skipped; only a failed read ends the loop.
    if (auto f = p->s->open_voice(*d)) p->heard.push_back(std::move(*f));
  }
}

// Takes the stream by value: the coroutine runs detached and outlives the loop pass that accepted
// it.
inline asio::awaitable<void> receive_blob(LivePeerPtr p, link::RecvStream stream) {
  auto got = co_await blob::recv(stream, blob::kMaxBlob);
  if (got) p->blobs.push_back(std::move(*got));
}

inline asio::awaitable<void> accept_blobs(LivePeerPtr p) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await link::accept_uni(p->conn.link);
    if (!stream) break;
    // One coroutine for each stream, so a slow picture does not hold up the next; `blobs` is thus
    // in order of completion, not of arrival.
    asio::co_spawn(ex, receive_blob(p, std::move(*stream)), asio::detached);
  }
}

inline asio::awaitable<LivePeerPtr> arrive(asio::ip::udp::endpoint at, std::string fingerprint, std::string name,
                                         identity::Identity id) {
  auto p = std::make_shared<LivePeer>();
  p->name = name;
  auto c = co_await quic::connect(at, fingerprint);
  if (!c) co_return nullptr;
  p->conn = std::move(*c);
  auto st = co_await control::open(p->conn.link);
  auto binding = tls::auth_exporter(p->conn.link);
  if (!st || !binding) co_return nullptr;
  p->stream = std::move(*st);
  e2e::SessionConfig config{name, "test", "1", {}, {}};
  auto s = e2e::Session::create(std::move(id), config, p->conn.server_key, *binding);
  if (!s) co_return nullptr;
  p->s.emplace(std::move(*s));
  auto ex = co_await asio::this_coro::executor;
  // Spawned only now because the loops dereference p->s. Each gets its own shared_ptr, which keeps
  // the peer alive until the loop ends.
  asio::co_spawn(ex, read_control(p), asio::detached);
  asio::co_spawn(ex, read_voice(p), asio::detached);
  asio::co_spawn(ex, accept_blobs(p), asio::detached);
  // Sends what the new session has queued. The server's answers come in through read_control(), so
  // the peer may not be logged in yet when this returns.
  co_await pump(p);
  co_return p;
}

// With an identity of its own.
inline asio::awaitable<LivePeerPtr> arrive(asio::ip::udp::endpoint at, std::string fingerprint, std::string name) {
  return arrive(at, std::move(fingerprint), std::move(name), identity::Identity::generate());
}

// Closes its peers' links when it goes, so the test's loop runs dry.
struct Leaving {
  std::vector<LivePeerPtr> peers;
  ~Leaving() {
    // Dropping the pointers would not be enough, as the loops hold their own; closing the link
    // makes their pending reads fail. A null entry is a peer whose arrive() failed.
    for (auto& p : peers)
      if (p) link::close(p->conn.link, 0, std::string_view("bye"));
  }
};

}  // namespace korvan::test
