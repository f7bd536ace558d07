#pragma once
// A server without I/O for WebSession cases: it reads the client's control
// bytes and answers like a small server (login, tree, joins, group uploads,
// pings). Plain C++, so the same cases run natively and in WebAssembly.
#include <map>
#include <optional>
#include <vector>

#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/mls/channel.hpp"
#include "korvan/proto/control.hpp"
#include "korvan/web/session.hpp"

namespace korvan::webtest {

inline proto::Channel channel(std::uint32_t id, std::uint32_t parent, std::string name) {
  proto::Channel c;
  c.id = id;
  c.parent = parent;
  c.name = std::move(name);
  return c;
}

class ScriptServer {
 public:
  identity::Identity id = identity::Identity::generate();
  std::string name = "Test server";
  std::uint32_t session = 7;
  std::vector<proto::Channel> channels = {channel(1, 0, "Lobby"), channel(2, 0, "General")};
  std::vector<proto::UserState> others;
  std::optional<proto::Error> refuse;  // the answer to Auth instead of the login
  bool echo_uploads = true;            // false: the client's groups never form, so every answer is fixed
  std::string direct_link;             // what the AuthResult tells a relay guest
  std::vector<proto::Envelope> received;

  Bytes key() const { return Bytes(id.public_key().begin(), id.public_key().end()); }

  template <class M>
  std::vector<M> got() const {
    std::vector<M> out;
    for (const auto& e : received)
      if (const M* m = e.get<M>()) out.push_back(*m);
    return out;
  }

  // Everything the client sent, answered; the answers' bytes.
  Bytes take(Bytes from_client) {
    in_.insert(in_.end(), from_client.begin(), from_client.end());
    while (auto env = control::decode_frame(in_)) {
      received.push_back(*env);
      answer(*env);
    }
    return std::exchange(out_, {});
  }

  template <class M>
  void send(M m, std::uint32_t request_id = 0) {
    auto frame = control::encode_frame(proto::Envelope::of(std::move(m), request_id));
    if (frame) out_.insert(out_.end(), frame->begin(), frame->end());
  }
  Bytes pending() { return std::exchange(out_, {}); }

  // The group of a channel as another client made it: a client joining that
  // channel is given it to join.
  void share_group(proto::GroupInfoUpload up) {
    up.create = false;
    groups_[up.channel] = std::move(up);
  }

  // Runs the exchange until neither side has anything to say.
  void settle(web::WebSession& s, Bytes* transcript = nullptr) {
    for (int i = 0; i < 64; ++i) {
      Bytes answer = take(s.transmit());
      if (answer.empty()) return;
      if (transcript) transcript->insert(transcript->end(), answer.begin(), answer.end());
      s.receive(answer);
    }
  }

 private:
  void answer(const proto::Envelope& e) {
    if (e.get<proto::Hello>()) {
      proto::ServerHello sh;
      sh.name = name;
      sh.server_version = "1.6.0";
      sh.challenge = Bytes(32, 9);
      send(sh, e.request_id);
    } else if (const auto* a = e.get<proto::Auth>()) {
      if (refuse) {
        send(*refuse, e.request_id);
        return;
      }
      me_.session = session;
      me_.channel = 1;
      me_.display_name = a->display_name;
      me_.identity_key = a->identity_key;
      me_.role = 1;
      send(proto::AuthResult{session, 1, 0, false, direct_link}, e.request_id);
      send(proto::RoleTable{{{0, "Spectator", "", 0}, {1, "Player", "", 0}, {2, "Game Master", "", 0}, {3, "Final Boss", "", 0}}, {}, ""});
      proto::ChannelTree tree;
      tree.channels = channels;
      tree.users = others;
      tree.users.push_back(me_);
      send(tree);
      send(info_of(1));
    } else if (const auto* j = e.get<proto::Join>()) {
      bool exists = false;
      for (const auto& c : channels) exists = exists || c.id == j->channel;
      if (!exists) {
        send(proto::Error{515, "no such channel"}, e.request_id);
        return;
      }
      me_.channel = j->channel;
      send(me_);
      send(info_of(j->channel));
    } else if (const auto* up = e.get<proto::GroupInfoUpload>()) {
      groups_[up->channel] = *up;
      groups_[up->channel].create = false;
      if (up->create && echo_uploads) send(*up, e.request_id);
    } else if (const auto* rq = e.get<proto::GroupInfoRequest>()) {
      send(info_of(rq->channel), e.request_id);
    } else if (const auto* m = e.get<proto::Mls>()) {
      // A commit goes back to its sender too, which takes it as accepted.
      auto kind = mls::message_epoch(m->message);
      if (kind && kind->kind == mls::MessageKind::Handshake) send(*m);
    } else if (const auto* p = e.get<proto::Ping>()) {
      send(proto::Pong{p->t});
    }
  }

  proto::GroupInfoUpload info_of(std::uint32_t channel) const {
    if (auto it = groups_.find(channel); it != groups_.end()) return it->second;
    proto::GroupInfoUpload none;
    none.channel = channel;
    return none;
  }

  Bytes in_, out_;
  std::map<std::uint32_t, proto::GroupInfoUpload> groups_;
  proto::UserState me_;
};

}  // namespace korvan::webtest
