#pragma once
// A server behind a fake link for client session tests: it speaks the
// control stream (login, channel tree, joins, group uploads, pings) and lets
// a test add its own answers, close the link or end the stream. Everything
// runs on the test's one io_context.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "korvan/client/session.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/net/control.hpp"
#include "korvan/proto/control.hpp"

namespace korvan::test {

// Coroutines parked until the next wake_all.
class Parked {
 public:
  asio::awaitable<void> wait() {
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
    timers_.push_back(t);
    std::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void wake_all() {
    auto ts = std::move(timers_);
    timers_.clear();
    for (auto& t : ts) t->cancel();
  }

 private:
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

class ScriptedServer final : public link::detail::LinkImpl, public std::enable_shared_from_this<ScriptedServer> {
 public:
  identity::Identity id = identity::Identity::generate();
  std::string name = "Test server";
  std::uint32_t session = 7;
  std::vector<proto::Channel> channels = {channel(1, 0, "Lobby"), channel(2, 0, "Games")};

  static proto::Channel channel(std::uint32_t id, std::uint32_t parent, std::string name) {
    proto::Channel c;
    c.id = id;
    c.parent = parent;
    c.name = std::move(name);
    return c;
  }
  std::vector<proto::UserState> others;
  // Answers before the built-in ones; true when it handled the message.
  std::function<bool(ScriptedServer&, const proto::Envelope&)> on_client;
  std::vector<proto::Envelope> received;  // everything the client sent
  std::vector<std::pair<std::uint32_t, std::string>> closes;
  std::optional<link::CloseInfo> close_as;  // what the link reports once the stream ends
  bool refuse_stream = false;
  bool take_blobs = true;
  std::deque<Bytes> blobs;  // what arrived on blob streams
  std::vector<Bytes> datagrams;  // the client's voice

  identity::PublicKey key() const { return *identity::parse_public_key(id.public_key()); }
  template <class M>
  std::vector<M> got() const {
    std::vector<M> out;
    for (const auto& e : received)
      if (const M* m = e.get<M>()) out.push_back(*m);
    return out;
  }

  void send(proto::Envelope e) {
    auto frame = control::encode_frame(e);
    if (frame) to_client_.push_back(std::move(*frame));
    readers_.wake_all();
  }
  template <class M>
  void send(M m, std::uint32_t request_id = 0) {
    send(proto::Envelope::of(std::move(m), request_id));
  }
  // The server ends the control stream (a kick's close follows it).
  void end_stream() {
    ended_ = true;
    readers_.wake_all();
  }
  void push_bytes(Bytes raw) {
    to_client_.push_back(std::move(raw));
    readers_.wake_all();
  }

  // Lets every parked read finish, so that a test's loop runs dry.
  void shutdown() {
    closed_ = true;
    ended_ = true;
    readers_.wake_all();
    parked_.wake_all();
  }

  // ---- LinkImpl ----
  Kind kind() const override { return Kind::Quic; }
  asio::awaitable<link::Result<link::BiStream>> open_bi() override {
    if (refuse_stream) co_return unexpected(link::LinkError::connection("opening stream refused"));
    auto self = shared_from_this();
    co_return link::BiStream{link::SendStream(std::make_shared<Up>(self)),
                             link::RecvStream(std::make_shared<Down>(self))};
  }
  asio::awaitable<link::Result<link::BiStream>> accept_bi() override { co_return unexpected(gone()); }
  asio::awaitable<link::Result<link::SendStream>> open_uni() override {
    if (!take_blobs) co_return unexpected(link::LinkError::connection("stream limit reached"));
    blobs.emplace_back();
    co_return link::SendStream(std::make_shared<Uni>(&blobs.back()));
  }
  asio::awaitable<link::Result<link::RecvStream>> accept_uni() override {
    while (!closed_) co_await parked_.wait();
    co_return unexpected(gone());
  }
  link::Result<void> send_datagram(ByteSpan d) override {
    datagrams.emplace_back(d.begin(), d.end());
    return {};
  }
  asio::awaitable<link::Result<Bytes>> read_datagram() override {
    while (!closed_) co_await parked_.wait();
    co_return unexpected(gone());
  }
  void close(std::uint32_t code, ByteSpan reason) override {
    closes.emplace_back(code, std::string(reason.begin(), reason.end()));
    closed_ = true;
    ended_ = true;
    if (!close_as) close_as = link::CloseInfo{link::CloseInfo::Kind::LocallyClosed, code, {}, "closed"};
    readers_.wake_all();
    parked_.wake_all();
  }
  std::optional<link::CloseInfo> close_info() const override { return ended_ ? close_as : std::nullopt; }
  std::size_t max_datagram_size() const override { return 1200; }
  std::optional<asio::ip::udp::endpoint> peer_address() const override { return std::nullopt; }
  std::optional<std::chrono::microseconds> rtt() const override { return std::nullopt; }
  link::TransportStats transport_stats() const override { return {}; }
  std::optional<std::array<std::uint8_t, 32>> auth_exporter() const override {
    std::array<std::uint8_t, 32> b{};
    b.fill(7);
    return b;
  }

  // The built-in answers of a small server.
  void answer(const proto::Envelope& e) {
    if (on_client && on_client(*this, e)) return;
    if (e.get<proto::Hello>()) {
      proto::ServerHello sh;
      sh.name = name;
      sh.server_version = "1.6.0";
      sh.challenge = Bytes(32, 9);
      send(sh, e.request_id);
    } else if (const auto* a = e.get<proto::Auth>()) {
      me_.session = session;
      me_.channel = 1;
      me_.display_name = a->display_name;
      me_.identity_key = a->identity_key;
      me_.role = 1;
      send(proto::AuthResult{session, 1, 0, false, ""}, e.request_id);
      send(proto::RoleTable{{{0, "Spectator", "", 0}, {1, "Player", "", 0}, {2, "Game Master", "", 0}, {3, "Final Boss", "", 0}}, {}, ""});
      proto::ChannelTree tree;
      tree.channels = channels;
      tree.users = others;
      tree.users.push_back(me_);
      send(tree);
      send(info_of(1));
    } else if (const auto* j = e.get<proto::Join>()) {
      me_.channel = j->channel;
      send(me_);
      send(info_of(j->channel));
    } else if (const auto* up = e.get<proto::GroupInfoUpload>()) {
      groups_[up->channel] = *up;
      groups_[up->channel].create = false;
      if (up->create) send(*up, e.request_id);  // the delivery service keeps it and echoes it
    } else if (const auto* rq = e.get<proto::GroupInfoRequest>()) {
      send(info_of(rq->channel), e.request_id);
    } else if (const auto* p = e.get<proto::Ping>()) {
      send(proto::Pong{p->t});
    }
  }

 private:
  static link::LinkError gone() { return link::LinkError::connection("closed"); }

  class Up final : public link::detail::SendImpl {
   public:
    explicit Up(std::shared_ptr<ScriptedServer> s) : s_(std::move(s)) {}
    asio::awaitable<link::Result<void>> write(ByteSpan data) override {
      if (s_->closed_) co_return unexpected(gone());
      buf_.insert(buf_.end(), data.begin(), data.end());
      for (;;) {
        auto env = control::decode_frame(buf_);
        if (!env) break;
        s_->received.push_back(*env);
        s_->answer(*env);
      }
      co_return link::Result<void>{};
    }
    asio::awaitable<link::Result<void>> finish() override { co_return link::Result<void>{}; }
    asio::awaitable<link::Result<void>> delivered() override { co_return link::Result<void>{}; }

   private:
    std::shared_ptr<ScriptedServer> s_;
    Bytes buf_;
  };

  class Uni final : public link::detail::SendImpl {
   public:
    explicit Uni(Bytes* into) : into_(into) {}
    asio::awaitable<link::Result<void>> write(ByteSpan data) override {
      into_->insert(into_->end(), data.begin(), data.end());
      co_return link::Result<void>{};
    }
    asio::awaitable<link::Result<void>> finish() override { co_return link::Result<void>{}; }
    asio::awaitable<link::Result<void>> delivered() override { co_return link::Result<void>{}; }

   private:
    Bytes* into_;
  };

  class Down final : public link::detail::RecvImpl {
   public:
    explicit Down(std::shared_ptr<ScriptedServer> s) : s_(std::move(s)) {}
    asio::awaitable<link::Result<std::optional<Bytes>>> read(std::size_t max) override {
      while (s_->to_client_.empty() && !s_->ended_) co_await s_->readers_.wait();
      if (s_->to_client_.empty()) co_return std::optional<Bytes>();
      Bytes b = std::move(s_->to_client_.front());
      s_->to_client_.pop_front();
      if (b.size() > max) {
        s_->to_client_.emplace_front(b.begin() + static_cast<std::ptrdiff_t>(max), b.end());
        b.resize(max);
      }
      co_return std::optional<Bytes>(std::move(b));
    }
    asio::awaitable<link::Result<Bytes>> read_to_end(std::size_t) override { co_return unexpected(gone()); }
    void stop() override {}

   private:
    std::shared_ptr<ScriptedServer> s_;
  };

  proto::GroupInfoUpload info_of(std::uint32_t channel) const {
    if (auto it = groups_.find(channel); it != groups_.end()) return it->second;
    proto::GroupInfoUpload none;
    none.channel = channel;
    return none;
  }

  std::map<std::uint32_t, proto::GroupInfoUpload> groups_;
  proto::UserState me_;
  std::deque<Bytes> to_client_;
  bool ended_ = false;
  bool closed_ = false;
  Parked readers_, parked_;
};

// Hands out the scripted server for every connect, or the failure set.
class FakeTransport final : public client::Transport {
 public:
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::optional<LinkError> fail;
  bool hang = false;  // the connect never finishes
  std::vector<std::optional<std::string>> expected_seen;
  Parked parked;

  asio::awaitable<expected<client::Connection, LinkError>> connect(asio::ip::udp::endpoint,
                                                                   std::optional<std::string> expected) override {
    expected_seen.push_back(expected);
    while (hang) co_await parked.wait();
    if (fail) co_return unexpected(*fail);
    co_return client::Connection{Link(server), server->key(), nullptr};
  }
  // The relay hands out the scripted server as well, or its own failure.
  std::optional<client::RelayConnectError> relay_fail;
  bool relay_hang = false;
  std::shared_ptr<ScriptedServer> relay_server;  // the same server when none
  std::vector<std::string> relay_ids;
  asio::awaitable<expected<client::Connection, client::RelayConnectError>> connect_relay(
      std::string, std::string relay_id, std::weak_ptr<void>) override {
    relay_ids.push_back(relay_id);
    while (relay_hang) co_await parked.wait();
    if (relay_fail) co_return unexpected(*relay_fail);
    auto s = relay_server ? relay_server : server;
    co_return client::Connection{Link(s), s->key(), nullptr};
  }
};

}  // namespace korvan::test
