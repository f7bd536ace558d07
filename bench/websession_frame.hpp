#pragma once
// One listener's 20 ms frame in a channel of eight other speakers, as the
// page drives a WebSession: mic, voice_packet (and the datagrams it
// queued), eight times receive_datagram and push_pcm, playout. All nine are
// WebSessions in one end-to-end group, formed through a small in-memory
// server that is the groups' delivery service and forwards voice as the real
// one does; so each received datagram is opened for real. Plain C++: the
// native benchmark and its WebAssembly twin run this same code.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/mls/channel.hpp"
#include "korvan/proto/control.hpp"
#include "korvan/web/session.hpp"

namespace korvan::webbench {

inline constexpr std::size_t kSpeakers = 8;

class Hub {
 public:
  struct Client {
    web::WebSession session;
    std::uint32_t id = 0;
    Bytes in, out;
  };

  Hub() {
    for (auto [id, name] : {std::pair<std::uint32_t, const char*>{1, "Lobby"}, {2, "General"}}) {
      proto::Channel c;
      c.id = id;
      c.name = name;
      channels_.push_back(c);
    }
  }

  Bytes key() const { return Bytes(id_.public_key().begin(), id_.public_key().end()); }

  // A session that logs in, joins "General" and takes part in its group.
  Client& add(std::uint8_t secret) {
    web::SessionInputs in;
    in.identity_secret = Bytes(32, secret);
    in.server_key = key();
    in.name = "Speaker " + std::to_string(secret);
    in.join_channel = 2;
    auto s = web::WebSession::create(std::move(in));
    clients_.push_back(std::make_unique<Client>(Client{std::move(*s), 0, {}, {}}));
    auto& c = *clients_.back();
    c.session.set_audio(R"({"mode":"always","noise_suppression":false})");
    settle();
    return c;
  }

  // Until nobody has anything to say.
  void settle() {
    for (int round = 0; round < 400; ++round) {
      bool moved = false;
      now_ += 50;
      for (auto& c : clients_) {
        c->session.tick(now_);
        Bytes b = c->session.transmit();
        if (b.empty()) continue;
        moved = true;
        c->in.insert(c->in.end(), b.begin(), b.end());
        while (auto env = control::decode_frame(c->in)) handle(*c, *env);
      }
      for (auto& c : clients_) {
        if (c->out.empty()) continue;
        moved = true;
        c->session.receive(std::exchange(c->out, {}));
        c->session.take_events();
      }
      if (!moved) return;
    }
  }

  // The server's forwarding: the sender's session goes into the header.
  static Bytes forwarded(Bytes d, std::uint32_t from) {
    if (d.size() >= 8)
      for (int i = 0; i < 4; ++i) d[2 + i] = static_cast<std::uint8_t>(from >> (24 - 8 * i));
    return d;
  }

  const std::vector<std::unique_ptr<Client>>& clients() const { return clients_; }

 private:
  template <class M>
  void send(Client& to, M m, std::uint32_t request_id = 0) {
    auto frame = control::encode_frame(proto::Envelope::of(std::move(m), request_id));
    if (frame) to.out.insert(to.out.end(), frame->begin(), frame->end());
  }

  proto::GroupInfoUpload info_of(std::uint32_t channel) const {
    proto::GroupInfoUpload up;
    up.channel = channel;
    if (auto it = groups_.find(channel); it != groups_.end()) {
      up.group_info = it->second.info;
      up.epoch = it->second.info_epoch;
    }
    return up;
  }

  void handle(Client& c, const proto::Envelope& e) {
    if (e.get<proto::Hello>()) {
      proto::ServerHello sh;
      sh.name = "Bench";
      sh.server_version = "1.6.0";
      sh.challenge = Bytes(32, 9);
      send(c, sh, e.request_id);
    } else if (const auto* a = e.get<proto::Auth>()) {
      c.id = next_session_++;
      proto::UserState u;
      u.session = c.id;
      u.channel = 1;
      u.display_name = a->display_name;
      u.identity_key = a->identity_key;
      u.role = 1;
      users_[c.id] = u;
      send(c, proto::AuthResult{c.id, 1, 0, false, ""}, e.request_id);
      send(c, proto::RoleTable{{{0, "Spectator", "", 0}, {1, "Player", "", 0}}, {}, ""});
      proto::ChannelTree tree;
      tree.channels = channels_;
      for (const auto& [id, us] : users_) tree.users.push_back(us);
      send(c, tree);
      for (auto& o : clients_)
        if (o.get() != &c && o->id) send(*o, u);
      send(c, info_of(1));
    } else if (const auto* j = e.get<proto::Join>()) {
      users_.at(c.id).channel = j->channel;
      for (auto& o : clients_)
        if (o->id) send(*o, users_.at(c.id));
      send(c, info_of(j->channel));
    } else if (const auto* m = e.get<proto::Mls>()) {
      auto kind = mls::message_epoch(m->message);
      if (!kind) return;
      if (kind->kind == mls::MessageKind::Handshake) {
        auto g = groups_.find(m->channel);
        if (g == groups_.end() || m->epoch != g->second.epoch) {
          send(c, proto::Error{769, "another commit came first"}, e.request_id);
          return;
        }
        ++g->second.epoch;
        for (auto& o : clients_)
          if (o->id && users_.at(o->id).channel == m->channel) send(*o, *m);
      } else {
        for (auto& o : clients_)
          if (o.get() != &c && o->id && users_.at(o->id).channel == m->channel) send(*o, *m);
      }
    } else if (const auto* up = e.get<proto::GroupInfoUpload>()) {
      auto g = groups_.find(up->channel);
      if (up->create) {
        if (g != groups_.end()) {
          send(c, proto::Error{769, "group already exists"}, e.request_id);
          return;
        }
        groups_[up->channel] = Group{up->group_info, up->epoch, up->epoch};
        send(c, *up, e.request_id);
      } else if (g != groups_.end() && up->epoch >= g->second.info_epoch) {
        g->second.info = up->group_info;
        g->second.info_epoch = up->epoch;
      }
    } else if (const auto* rq = e.get<proto::GroupInfoRequest>()) {
      send(c, info_of(rq->channel), e.request_id);
    } else if (const auto* p = e.get<proto::Ping>()) {
      send(c, proto::Pong{p->t});
    }
  }

  struct Group {
    Bytes info;
    std::uint64_t epoch = 0;
    std::uint64_t info_epoch = 0;
  };
  identity::Identity id_ = identity::Identity::generate();
  std::vector<proto::Channel> channels_;
  std::map<std::uint32_t, proto::UserState> users_;
  std::map<std::uint32_t, Group> groups_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::uint32_t next_session_ = 0x101;
  std::uint64_t now_ = 1700000000000;
};

inline std::vector<float> tone(float amplitude, float step) {
  std::vector<float> f(web::kFrame);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = amplitude * std::sin(static_cast<float>(i) * step);
  return f;
}

// The listener and its speakers, with every speaker's datagrams of `frames`
// frames sealed in advance, as they would arrive.
struct Scene {
  Hub hub;
  Hub::Client* listener = nullptr;
  std::vector<std::vector<Bytes>> arriving;  // per frame: one datagram per speaker
  Bytes packet = Bytes(80, 0x5A);            // an Opus packet's size at 32 kbit/s
  std::vector<float> mic = tone(0.2f, 0.05f), pcm = tone(0.1f, 0.11f);
  std::size_t next = 0;
  std::string problem;  // empty when the scene stands

  explicit Scene(std::size_t frames) {
    listener = &hub.add(1);
    listener->session.set_audio(R"({"mode":"always"})");
    std::vector<Hub::Client*> speakers;
    for (std::size_t i = 0; i < kSpeakers; ++i) speakers.push_back(&hub.add(static_cast<std::uint8_t>(2 + i)));
    hub.settle();
    arriving.resize(frames);
    for (std::size_t f = 0; f < frames; ++f)
      for (auto* s : speakers) {
        s->session.mic(mic);
        s->session.voice_packet(packet);
        Bytes d = s->session.take_datagram();
        while (!s->session.take_datagram().empty()) {
        }
        arriving[f].push_back(Hub::forwarded(std::move(d), s->id));
      }
    // Every datagram must open, or the benchmark measures nothing.
    std::size_t opened = 0;
    for (auto& d : arriving[0]) opened += listener->session.receive_datagram(d).size() >= 8;
    if (opened != kSpeakers) problem = "only " + std::to_string(opened) + " of the speakers' datagrams open";
    next = 1;
  }

  std::size_t frames_left() const { return arriving.size() - next; }

  // One frame of the listener; the samples out, so nothing is optimised away.
  float frame() {
    auto& s = listener->session;
    float sink = 0;
    auto out = s.mic(mic);
    if (!out.empty()) s.voice_packet(packet);
    while (!s.take_datagram().empty()) {
    }
    for (const auto& d : arriving[next]) {
      Bytes h = s.receive_datagram(d);
      if (h.size() < 8) continue;
      const std::uint32_t sender = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
      const auto sequence = static_cast<std::uint16_t>(h[4] << 8 | h[5]);
      s.push_pcm(sender, sequence, pcm, h[6] == 1, 20 * next);
    }
    auto mixed = s.playout();
    if (!mixed.empty()) sink += mixed[17];
    ++next;
    return sink;
  }
};

// Microseconds per frame over `frames` frames, the median of `rounds`
// rounds, each on a fresh scene.
inline double frame_us(std::size_t frames, int rounds, std::string* problem) {
  std::vector<double> times;
  volatile float sink = 0;
  for (int r = 0; r < rounds; ++r) {
    Scene scene(frames + 1);
    if (!scene.problem.empty()) {
      if (problem) *problem = scene.problem;
      return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (scene.frames_left() > 0) sink = sink + scene.frame();
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(frames));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace korvan::webbench
