/*
 * Works without sockets or a clock: pump takes envelopes from each session's outgoing queue to
 * handle, which answers by appending to inboxes, and deliver feeds those inboxes back into the
 * sessions. No session is therefore entered while handle runs. Groups and waiting requests are
 * kept under one 32-bit key, which is either a channel id or a whisper key naming its creator and
 * target id. A client takes part once Auth gives it a nonzero id, and from then on the users_.at
 * lookups rely on its entry. Tests steer the order of events by calling flush and deliver
 * themselves or by setting hold, drop_commits and refuse_commits.
 */
#pragma once
// An in-memory server for sessions under test: it logs people in, keeps the
// channel tree, and is the delivery service of their groups the way the real
// server is (first commit of an epoch wins and goes back to everyone, its
// sender included; the newest GroupInfo is kept; a conflict answers 769).
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "korvan/crypto/e2e/session.hpp"

namespace korvan::e2e::testing {

struct FakeClient {
  explicit FakeClient(Session s) : session(std::move(s)) {}
  Session session;
  // Zero until Auth succeeds and again after remove_user. While it is zero, broadcasts pass the
  // client by and handle ignores all but Hello and Auth.
  std::uint32_t id = 0;
  // From the latest Hello; the signature in Auth is checked against it.
  Bytes challenge;
  std::deque<proto::Envelope> inbox;
  bool hold = false;                    // deliveries wait while set
  std::size_t drop_commits = 0;         // relayed commits to throw away before they arrive
  std::vector<crypto::CryptoError> errors;     // what dispatch returned
  std::vector<Event> seen;              // every event, drained after each call
  std::set<std::uint32_t> request_ids;  // every id this client sent
  std::vector<proto::Envelope> sent;
  // Both flags are set in flush and never cleared, so one check at the end of a test covers the
  // whole run.
  bool zero_request_id = false;
  bool duplicate_request_id = false;

  template <class T>
  std::vector<T> events() const {
    std::vector<T> out;
    for (const auto& e : seen)
      if (const T* t = e.get<T>()) out.push_back(*t);
    return out;
  }
  template <class T>
  std::size_t count() const {
    return events<T>().size();
  }
  // UINT64_MAX means no active group. group_epoch gives the same value for an unknown group, so
  // the two compare equal when both are missing.
  std::uint64_t epoch() const {
    const auto& g = session.channel_group();
    return g && g->active() ? g->active()->secured.group.epoch() : UINT64_MAX;
  }
};

class FakeServer {
 public:
  FakeServer() {
    // parse_public_key gives an optional-like result, dereferenced unchecked because the key was
    // generated just before.
    server_key_ = *identity::parse_public_key(server_id_.public_key());
    for (auto [id, name] : {std::pair<std::uint32_t, const char*>{1, "Lobby"}, {2, "Games"}, {3, "Music"}}) {
      proto::Channel c;
      c.id = id;
      c.name = name;
      channels_[id] = c;
    }
  }

  const identity::PublicKey& server_key() const { return server_key_; }

  // Only creates the client; login happens as its envelopes are pumped. The binding goes to the
  // session and to bindings_, because handle verifies the Auth signature with it. The reference
  // outlives later connects, as clients_ holds pointers, and ends with disconnect.
  FakeClient& connect(const identity::Identity& who, std::string name) {
    SessionConfig cfg{std::move(name), "test", "0.1", std::nullopt, std::nullopt};
    crypto::Key32 binding = crypto::random_key32();
    auto s = Session::create(who, cfg, server_key_, binding);
    clients_.push_back(std::make_unique<FakeClient>(std::move(*s)));
    bindings_[clients_.back().get()] = binding;
    return *clients_.back();
  }

  // remove_user goes first, while the object still exists and its id tells which user to take out.
  // `c` dangles once this returns.
  void disconnect(FakeClient& c) {
    remove_user(c);
    std::erase_if(clients_, [&](const auto& p) { return p.get() == &c; });
  }

  // Runs until nothing moves.
  void pump() {
    int rounds = 0;
    for (bool moved = true; moved;) {
      // Stops sessions that keep answering each other from hanging the test.
      if (++rounds > 2000) {
        ADD_FAILURE() << "traffic does not settle";
        return;
      }
      moved = false;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        FakeClient& c = *clients_[i];
        // The call stands left of || so that it runs even when moved is already true; the other
        // way round it would be skipped.
        moved = flush(c) || moved;
        moved = deliver(c) || moved;
      }
    }
  }

  // Hands what the client queued to the server, nothing else.
  bool flush(FakeClient& c) {
    bool moved = false;
    while (auto e = c.session.pop_outgoing()) {
      if (e->request_id == 0) c.zero_request_id = true;
      // insert reports false for an id that was there before.
      if (!c.request_ids.insert(e->request_id).second) c.duplicate_request_id = true;
      c.sent.push_back(*e);
      handle(c, *e);
      moved = true;
    }
    drain(c);
    return moved;
  }

  // Empties the inbox unless hold is set. What the session queues in answer leaves with the next
  // flush, not here.
  bool deliver(FakeClient& c) {
    bool moved = false;
    while (!c.hold && !c.inbox.empty()) {
      proto::Envelope e = std::move(c.inbox.front());
      c.inbox.pop_front();
      moved = true;
      // Only handshake messages use up the count; other group messages still arrive. The server
      // has already advanced its epoch by then, so a dropped commit leaves this client behind the
      // group.
      if (c.drop_commits > 0 && e.get<proto::Mls>()) {
        auto k = mls::message_epoch(e.get<proto::Mls>()->message);
        if (k && k->kind == mls::MessageKind::Handshake) {
          --c.drop_commits;
          continue;
        }
      }
      // An error is kept for the test and the next envelope is still dispatched.
      auto r = c.session.dispatch(e);
      if (!r) c.errors.push_back(r.error());
      drain(c);
    }
    return moved;
  }

  // Whatever the tick makes a session send waits for the next flush or pump.
  void tick_all(std::uint64_t now) {
    for (auto& c : clients_) {
      c->session.tick(now);
      drain(*c);
    }
  }

  // Request id 0 is for envelopes that answer no request. Nothing reaches the session until
  // deliver runs.
  void send(FakeClient& to, proto::Body body, std::uint32_t request_id = 0) {
    to.inbox.push_back(proto::Envelope{request_id, std::move(body)});
  }

  // Writes the sender's session into the header and hands one copy to each
  // receiver, as the server's datagram forwarding does.
  std::vector<std::pair<FakeClient*, Bytes>> forward_voice(FakeClient& from, Bytes datagram) {
    std::vector<std::pair<FakeClient*, Bytes>> out;
    // Byte 1 holds the whisper target, 0 meaning the sender's channel, and bytes 2 to 5 the
    // sender's session, big-endian: 0x101 is written as 00 00 01 01. Anything under 8 bytes is
    // forwarded to nobody.
    if (datagram.size() < 8) return out;
    for (int i = 0; i < 4; ++i) datagram[2 + i] = static_cast<std::uint8_t>(from.id >> (24 - 8 * i));
    const std::uint8_t w = datagram[1];
    std::vector<FakeClient*> to;
    // The sender has to be logged in, since users_.at throws for an id it does not know.
    if (w == 0) {
      for (auto& c : clients_)
        if (c.get() != &from && c->id && users_.at(c->id).channel == users_.at(from.id).channel) to.push_back(c.get());
    } else {
      for (auto* c : targets_of(whisper_key(from.id, w))) to.push_back(c);
    }
    for (auto* c : to) out.emplace_back(c, datagram);
    return out;
  }

  const std::map<std::uint32_t, proto::UserState>& users() const { return users_; }
  std::uint64_t group_epoch(std::uint32_t key) const {
    auto it = groups_.find(key);
    return it == groups_.end() ? UINT64_MAX : it->second.epoch;
  }
  // Counts each 769 answer, for refused commits and refused creations alike.
  std::size_t conflicts = 0;
  std::size_t refuse_commits = 0;  // the next commits answered 769 whatever their epoch
  // Goes up with each login, so someone who comes back gets a new id and old whisper keys do not
  // name them.
  std::uint32_t next_session = 0x101;

 private:
  // An accepted commit raises epoch alone, so the two differ until a member uploads info for the
  // new epoch. While they differ the info is stale and requests for it have to wait.
  struct GroupRecord {
    Bytes info;
    std::uint64_t epoch = 0;       // of the last commit accepted
    std::uint64_t info_epoch = 0;  // of the newest group info
  };

  static void drain(FakeClient& c) {
    while (auto e = c.session.pop_event()) c.seen.push_back(std::move(*e));
  }

  FakeClient* client_of(std::uint32_t session) {
    for (auto& c : clients_)
      if (c->id == session) return c.get();
    return nullptr;
  }

  void broadcast(const proto::Body& body, const FakeClient* except = nullptr) {
    for (auto& c : clients_)
      if (c->id && c.get() != except) send(*c, body);
  }

  // Worked out anew on each call from where the users are now, so someone who enters a targeted
  // channel becomes a target without a new WhisperTarget. The creator is left out even when
  // standing in such a channel.
  std::vector<FakeClient*> targets_of(std::uint32_t key) {
    std::vector<FakeClient*> out;
    auto it = targets_.find(key);
    if (it == targets_.end()) return out;
    for (auto& c : clients_) {
      if (!c->id || c->id == key_creator(key)) continue;
      const auto& t = it->second;
      const bool in_channel =
          std::find(t.channels.begin(), t.channels.end(), users_.at(c->id).channel) != t.channels.end();
      const bool named = std::find(t.sessions.begin(), t.sessions.end(), c->id) != t.sessions.end();
      if (in_channel || named) out.push_back(c.get());
    }
    return out;
  }

  // This is the server's view, taken from channels and targets; it may differ from who is in the
  // cryptographic group.
  std::vector<FakeClient*> members_of(std::uint32_t key) {
    std::vector<FakeClient*> out;
    if (is_whisper_key(key)) {
      if (auto* creator = client_of(key_creator(key))) out.push_back(creator);
      for (auto* c : targets_of(key)) out.push_back(c);
      return out;
    }
    for (auto& c : clients_)
      if (c->id && users_.at(c->id).channel == key) out.push_back(c.get());
    return out;
  }

  // For an unknown group only the channel is filled in. handle relies on this to tell former
  // targets that a whisper group is gone.
  proto::GroupInfoUpload info_of(std::uint32_t key) {
    proto::GroupInfoUpload up;
    up.channel = key;
    if (auto it = groups_.find(key); it != groups_.end()) {
      up.group_info = it->second.info;
      up.epoch = it->second.info_epoch;
    }
    return up;
  }

  void remove_user(FakeClient& c) {
    if (!c.id) return;
    // Has to be read before the entry is erased; the check for an empty channel needs it further
    // down.
    const std::uint32_t old_channel = users_.at(c.id).channel;
    users_.erase(c.id);
    for (auto it = targets_.begin(); it != targets_.end();) {
      if (key_creator(it->first) == c.id) {
        // The group goes first, because its key is read from the entry that the next line
        // destroys. erase hands back the next iterator, so the loop advances only in the other
        // branch.
        groups_.erase(it->first);
        it = targets_.erase(it);
      } else {
        ++it;
      }
    }
    const std::uint32_t gone = c.id;
    // Cleared before the broadcast, so the one who left gets no UserLeft about itself.
    c.id = 0;
    drop_empty_channel_group(old_channel);
    broadcast(proto::UserLeft{gone, 0});
  }

  // Call this after users_ is updated, or the one leaving still counts as present. With the group
  // gone, the next to enter gets empty info and may create it again; while a record exists,
  // creation is refused.
  void drop_empty_channel_group(std::uint32_t channel) {
    for (const auto& [id, u] : users_)
      if (u.channel == channel) return;
    groups_.erase(channel);
  }

  void handle(FakeClient& c, const proto::Envelope& e) {
    if (!e.body) return;
    const auto& b = *e.body;
    const bool login = std::get_if<proto::Hello>(&b) || std::get_if<proto::Auth>(&b);
    if (!c.id && !login) return;  // replaced or not logged in
    if (std::get_if<proto::Hello>(&b)) {
      // Kept on the client because Auth must sign exactly this value; another Hello replaces it.
      c.challenge = Bytes(32);
      auto r = crypto::random_key32();
      std::copy(r.begin(), r.end(), c.challenge.begin());
      proto::ServerHello sh;
      sh.name = "Test LAN";
      sh.server_version = "0.1";
      sh.challenge = c.challenge;
      send(c, sh, e.request_id);
    } else if (const auto* a = std::get_if<proto::Auth>(&b)) {
      auto key = identity::parse_public_key(a->identity_key);
      if (!key || !identity::verify_auth(*key, c.challenge, bindings_.at(&c), a->signature)) {
        send(c, proto::Error{513, "invalid signature"}, e.request_id);
        return;
      }
      // A newer login of the same identity replaces the older one.
      for (auto& other : clients_)
        if (other.get() != &c && other->id && users_.at(other->id).identity_key == a->identity_key) {
          // The kick is queued while other->id still names the old session. The client object
          // itself stays in clients_ with id 0, so the kick can still be delivered.
          send(*other, proto::Kick{other->id, "", true});
          remove_user(*other);
        }
      c.id = next_session++;
      proto::UserState u;
      u.session = c.id;
      u.channel = 1;
      u.display_name = a->display_name;
      u.identity_key = a->identity_key;
      u.role = 1;
      users_[c.id] = u;
      proto::AuthResult ar;
      ar.session = c.id;
      ar.role = 1;
      // The only answer here with the request id; the role table, the tree and the group info
      // follow unasked, in this order.
      send(c, ar, e.request_id);
      send(c, proto::RoleTable{});
      proto::ChannelTree tree;
      for (const auto& [id, ch] : channels_) tree.channels.push_back(ch);
      for (const auto& [id, us] : users_) tree.users.push_back(us);
      send(c, tree);
      // The newcomer is already in the tree it was just sent, so it is left out.
      broadcast(u, &c);
      send(c, info_of(1));
    } else if (const auto* j = std::get_if<proto::Join>(&b)) {
      if (!channels_.count(j->channel)) {
        send(c, proto::Error{520, "channel does not exist"}, e.request_id);
        return;
      }
      const std::uint32_t old = users_.at(c.id).channel;
      users_.at(c.id).channel = j->channel;
      // Runs after the move, so the mover no longer counts for the old channel. Joining the
      // channel one is already in keeps its group, as the mover is still found there.
      drop_empty_channel_group(old);
      broadcast(users_.at(c.id));
      send(c, info_of(j->channel));
    } else if (const auto* m = std::get_if<proto::Mls>(&b)) {
      auto kind = mls::message_epoch(m->message);
      if (!kind) {
        send(c, proto::Error{770, "group message rejected"}, e.request_id);
        return;
      }
      auto members = members_of(m->channel);
      if (kind->kind == mls::MessageKind::Handshake) {
        auto g = groups_.find(m->channel);
        const bool refused = refuse_commits > 0;
        if (refused) --refuse_commits;
        // A commit must name the current epoch. If two arrive for epoch 4, the first raises it to
        // 5 and the second gets 769.
        if (refused || g == groups_.end() || m->epoch != g->second.epoch) {
          ++conflicts;
          send(c, proto::Error{769, "group state conflict"}, e.request_id);
          return;
        }
        ++g->second.epoch;
        for (auto* to : members) send(*to, *m);
        // A committer who is not among the members still gets its commit back, the sign that it
        // was accepted.
        if (std::find(members.begin(), members.end(), &c) == members.end()) send(c, *m);
      } else {
        // Other group messages are passed on without an epoch check and do not return to the
        // sender.
        for (auto* to : members)
          if (to != &c) send(*to, *m);
      }
    } else if (const auto* up = std::get_if<proto::GroupInfoUpload>(&b)) {
      auto g = groups_.find(up->channel);
      if (up->create) {
        if (g != groups_.end()) {
          ++conflicts;
          send(c, proto::Error{769, "group state conflict"}, e.request_id);
          return;
        }
        // Both epochs start at the uploaded value, so the info counts as fresh until the first
        // commit.
        groups_[up->channel] = GroupRecord{up->group_info, up->epoch, up->epoch};
        send(c, *up, e.request_id);
        if (is_whisper_key(up->channel))
          for (auto* to : targets_of(up->channel)) send(*to, info_of(up->channel));
      } else if (g != groups_.end() && up->epoch >= g->second.info_epoch) {
        g->second.info = up->group_info;
        g->second.info_epoch = up->epoch;
        // Waiting requests are answered only when the info has caught up with the last commit; an
        // upload for an epoch in between is stored but leaves them waiting. Each answer carries
        // its own request id, and sessions that have left are passed over.
        if (up->epoch == g->second.epoch) {
          for (auto [who, id] : waiting_[up->channel])
            if (auto* to = client_of(who)) send(*to, info_of(up->channel), id);
          waiting_.erase(up->channel);
        }
      }
    } else if (const auto* rq = std::get_if<proto::GroupInfoRequest>(&b)) {
      // Stale group info is refreshed by asking the members first.
      auto g = groups_.find(rq->channel);
      if (g == groups_.end() || g->second.info_epoch == g->second.epoch) {
        send(c, info_of(rq->channel), e.request_id);
        return;
      }
      // No answer yet: the members are asked, and the first upload that matches the group's epoch
      // releases it.
      waiting_[rq->channel].emplace_back(c.id, e.request_id);
      for (auto* to : members_of(rq->channel))
        if (to != &c) send(*to, proto::GroupInfoRequest{rq->channel});
    } else if (const auto* wt = std::get_if<proto::WhisperTarget>(&b)) {
      const std::uint32_t key = whisper_key(c.id, wt->id);
      // Taken before the erase, after which the list would come out empty and nobody would hear
      // that the group is gone.
      auto before = targets_of(key);
      if (wt->channels.empty() && wt->sessions.empty()) {
        targets_.erase(key);
        groups_.erase(key);
        for (auto* to : before) send(*to, info_of(key));
        return;
      }
      targets_[key] = *wt;
      // Without a group yet the targets hear nothing here; they get the info when it is created.
      if (groups_.count(key))
        for (auto* to : targets_of(key)) send(*to, info_of(key));
    } else if (const auto* p = std::get_if<proto::Ping>(&b)) {
      send(c, proto::Pong{p->t}, e.request_id);
    }
  }

  identity::Identity server_id_ = identity::Identity::generate();
  identity::PublicKey server_key_;
  std::vector<std::unique_ptr<FakeClient>> clients_;
  std::map<const FakeClient*, crypto::Key32> bindings_;
  std::map<std::uint32_t, proto::Channel> channels_;
  std::map<std::uint32_t, proto::UserState> users_;
  std::map<std::uint32_t, GroupRecord> groups_;
  std::map<std::uint32_t, proto::WhisperTarget> targets_;
  // By group key, the session and request id of each GroupInfoRequest not answered yet.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> waiting_;
};

}  // namespace korvan::e2e::testing
