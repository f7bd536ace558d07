#include "korvan/turn/client.hpp"

#include <algorithm>

#include "korvan/crypto/primitives.hpp"

namespace korvan::turn {

namespace {

using namespace std::chrono_literals;
constexpr auto kFirstInterval = 500ms;
constexpr int kMaxTransmissions = 6;
constexpr auto kPermissionRefresh = 240s;
constexpr auto kChannelRefresh = 540s;
constexpr std::uint32_t kLifetime = 600;

stun::TransactionId fresh_id() {
  stun::TransactionId id;
  crypto::random_bytes(id);
  return id;
}

ByteSpan bytes_of(const std::string& s) { return as_bytes(s); }

}  // namespace

TurnClient::TurnClient(std::string username, std::string password, Instant now)
    : username_(std::move(username)), password_(std::move(password)) {
  start(Kind::Allocate, now);
}

std::optional<Bytes> TurnClient::poll_transmit() {
  if (transmit_.empty()) return std::nullopt;
  Bytes b = std::move(transmit_.front());
  transmit_.pop_front();
  return b;
}

std::optional<TurnEvent> TurnClient::poll_event() {
  if (events_.empty()) return std::nullopt;
  TurnEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Instant> TurnClient::poll_timeout() const {
  std::optional<Instant> at = refresh_at_;
  auto take = [&](Instant t) {
    if (!at || t < *at) at = t;
  };
  for (const auto& [id, t] : transactions_) take(t.deadline);
  for (const auto& [peer, p] : permissions_) {
    take(p.permission_refresh_at);
    take(p.channel_refresh_at);
  }
  return at;
}

std::optional<std::uint16_t> TurnClient::channel_of(const Address& peer) const {
  auto it = permissions_.find(peer);
  if (it == permissions_.end()) return std::nullopt;
  return it->second.channel;
}

void TurnClient::start(Kind kind, Instant now, const Address& peer, std::uint16_t channel, std::uint32_t lifetime) {
  stun::Message m;
  m.cls = stun::Class::Request;
  m.transaction_id = fresh_id();
  switch (kind) {
    case Kind::Allocate:
      m.method = stun::Method::Allocate;
      m.attributes.push_back(stun::Attribute::with_number(stun::attr::RequestedTransport, 17));
      m.attributes.push_back(stun::Attribute::with_number(stun::attr::Lifetime, kLifetime));
      break;
    case Kind::Refresh:
    case Kind::Renewal:
      m.method = stun::Method::Refresh;
      m.attributes.push_back(stun::Attribute::with_number(stun::attr::Lifetime, lifetime));
      break;
    case Kind::CreatePermission:
      m.method = stun::Method::CreatePermission;
      m.attributes.push_back(stun::Attribute::with_address(stun::attr::XorPeerAddress, peer));
      break;
    case Kind::ChannelBind:
      m.method = stun::Method::ChannelBind;
      m.attributes.push_back(stun::Attribute::with_number(stun::attr::ChannelNumber, channel));
      m.attributes.push_back(stun::Attribute::with_address(stun::attr::XorPeerAddress, peer));
      break;
  }
  m.attributes.push_back(stun::Attribute::with_text(stun::attr::Software, std::string(kSoftware)));

  std::optional<stun::Key> key = key_;
  if (!(realm_ && nonce_ && key)) key.reset();
  if (key) {
    m.attributes.push_back(stun::Attribute::with_text(stun::attr::Username, username_));
    m.attributes.push_back(stun::Attribute::with_text(stun::attr::Realm, *realm_));
    m.attributes.push_back(stun::Attribute::with_text(stun::attr::Nonce, *nonce_));
  }
  Transaction t;
  t.request = stun::encode(m, key);
  t.deadline = now + kFirstInterval;
  t.interval = kFirstInterval;
  t.kind = kind;
  t.peer = peer;
  t.channel = channel;
  t.key = key;
  transmit_.push_back(t.request);
  transactions_.emplace(m.transaction_id, std::move(t));
}

void TurnClient::fail(std::string reason) {
  if (state_ == AllocationState::Closed) return;
  state_ = AllocationState::Closed;
  transactions_.clear();
  refresh_at_.reset();
  if (renewing_) {
    renewing_ = false;
    renewal_result_ = {RenewalResult::State::Failure, "allocation lost"};
  }
  TurnEvent e;
  e.kind = TurnEvent::Kind::Failed;
  e.reason = std::move(reason);
  events_.push_back(std::move(e));
}

void TurnClient::handle_timeout(Instant now) {
  if (state_ == AllocationState::Closed) return;
  std::vector<stun::TransactionId> due;
  for (const auto& [id, t] : transactions_)
    if (t.deadline <= now) due.push_back(id);
  for (const auto& id : due) {
    auto it = transactions_.find(id);
    if (it == transactions_.end()) continue;  // gone with a failure
    Transaction& t = it->second;
    if (t.attempts < kMaxTransmissions) {
      ++t.attempts;
      t.interval *= 2;
      t.deadline = now + t.interval;
      transmit_.push_back(t.request);
      continue;
    }
    const Transaction gone = std::move(t);
    transactions_.erase(it);
    switch (gone.kind) {
      case Kind::Allocate:
      case Kind::Refresh:
        fail("TURN server does not answer");
        break;
      case Kind::CreatePermission:
      case Kind::ChannelBind:
        forget_peer(gone.peer);
        break;
      case Kind::Renewal:
        renewing_ = false;
        renewal_result_ = {RenewalResult::State::Failure, "TURN server does not answer"};
        break;
    }
  }
  if (state_ != AllocationState::Allocated) return;
  if (refresh_at_ && *refresh_at_ <= now) {
    refresh_at_.reset();
    start(Kind::Refresh, now);
  }
  struct Due {
    Kind kind;
    Address peer;
    std::uint16_t channel;
  };
  std::vector<Due> scheduled;
  for (auto& [peer, p] : permissions_) {
    if (p.permission_refresh_at <= now) {
      p.permission_refresh_at = now + kPermissionRefresh;
      scheduled.push_back({Kind::CreatePermission, peer, 0});
    }
    if (p.channel_refresh_at <= now) {
      p.channel_refresh_at = now + kChannelRefresh;
      scheduled.push_back({Kind::ChannelBind, peer, p.channel});
    }
  }
  for (const auto& d : scheduled) start(d.kind, now, d.peer, d.channel);
}

TurnInput TurnClient::handle_input(ByteSpan datagram, Instant now) {
  TurnInput out;
  if (auto cd = stun::read_channel_data(datagram)) {
    auto it = channels_.find(cd->channel);
    if (it != channels_.end()) {
      out.kind = TurnInput::Kind::ChannelData;
      out.peer = it->second;
      out.offset = 4;
      out.length = cd->length;
    }
    return out;
  }
  auto decoded = stun::decode(datagram);
  if (!decoded) return out;
  const stun::Message& m = decoded->message;
  if (m.cls == stun::Class::Indication) {
    if (m.method != stun::Method::Data) return out;
    const auto* peer = m.find(stun::attr::XorPeerAddress);
    const auto* data = m.find(stun::attr::Data);
    if (!peer || !data) return out;
    out.kind = TurnInput::Kind::Data;
    out.peer = peer->address;
    out.data = data->data;
    return out;
  }
  auto it = transactions_.find(m.transaction_id);
  if (it == transactions_.end()) return out;
  if (it->second.key && m.cls == stun::Class::Success &&
      !(decoded->integrity_offset && stun::verify_integrity(datagram, *decoded->integrity_offset, *it->second.key)))
    return out;  // not from the server we share the key with
  const Transaction t = std::move(it->second);
  transactions_.erase(it);
  if (m.cls == stun::Class::Success)
    on_success(t, m, now);
  else if (m.cls == stun::Class::Error)
    on_error(t, m, now);
  return out;
}

void TurnClient::set_refresh(const stun::Message& m, Instant now) {
  const auto* l = m.find(stun::attr::Lifetime);
  std::uint32_t life = l ? l->number : kLifetime;
  if (life < 61) life = 60;
  refresh_at_ = now + std::chrono::seconds(std::min(life - 30, life / 2));
}

void TurnClient::on_success(const Transaction& t, const stun::Message& m, Instant now) {
  switch (t.kind) {
    case Kind::Allocate: {
      const auto* relayed = m.find(stun::attr::XorRelayedAddress);
      if (!relayed) {
        fail("no relayed address");
        return;
      }
      relayed_ = relayed->address;
      const auto* mapped = m.find(stun::attr::XorMappedAddress);
      state_ = AllocationState::Allocated;
      set_refresh(m, now);
      TurnEvent e;
      e.kind = TurnEvent::Kind::Allocated;
      e.relayed = relayed->address;
      if (mapped) e.mapped = mapped->address;
      events_.push_back(std::move(e));
      std::vector<std::pair<Address, std::uint16_t>> waiting;
      for (const auto& [peer, p] : permissions_) waiting.emplace_back(peer, p.channel);
      for (const auto& [peer, channel] : waiting) {
        start(Kind::CreatePermission, now, peer);
        start(Kind::ChannelBind, now, peer, channel);
      }
      return;
    }
    case Kind::Refresh:
      set_refresh(m, now);
      return;
    case Kind::CreatePermission:
      return;
    case Kind::ChannelBind: {
      auto it = permissions_.find(t.peer);
      if (it == permissions_.end() || it->second.channel != t.channel) return;
      if (!it->second.bound) {
        it->second.bound = true;
        TurnEvent e;
        e.kind = TurnEvent::Kind::ChannelBound;
        e.peer = t.peer;
        events_.push_back(std::move(e));
      }
      return;
    }
    case Kind::Renewal:
      if (renewing_) {
        renewing_ = false;
        renewal_result_ = {RenewalResult::State::Success, {}};
      }
      set_refresh(m, now);
      return;
  }
}

void TurnClient::on_error(const Transaction& t, const stun::Message& m, Instant now) {
  const auto* ec = m.find(stun::attr::ErrorCode);
  const std::uint32_t code = ec ? ec->number : 0;
  const auto* nonce = m.find(stun::attr::Nonce);
  if (t.kind == Kind::Renewal) {
    if (code == 438 && nonce && renewing_) {
      nonce_ = nonce->text;
      start(Kind::Renewal, now);
      return;
    }
    renewing_ = false;
    renewal_result_ = {RenewalResult::State::Failure, "TURN error " + std::to_string(code)};
    return;
  }
  if (code == 401 && !key_) {
    const auto* realm = m.find(stun::attr::Realm);
    if (!realm || !nonce) {
      fail("401 without realm or nonce");
      return;
    }
    key_ = stun::long_term_key(bytes_of(username_), bytes_of(realm->text), bytes_of(password_));
    realm_ = realm->text;
    nonce_ = nonce->text;
    start(t.kind, now, t.peer, t.channel);
    return;
  }
  if (code == 438) {
    if (!nonce) {
      fail("438 without nonce");
      return;
    }
    nonce_ = nonce->text;
    start(t.kind, now, t.peer, t.channel);
    return;
  }
  switch (t.kind) {
    case Kind::CreatePermission:
    case Kind::ChannelBind:
      forget_peer(t.peer);
      return;
    default:
      fail("TURN error " + std::to_string(code));
      return;
  }
}

void TurnClient::add_peer(const Address& peer, Instant now) {
  if (state_ == AllocationState::Closed || permissions_.contains(peer)) return;
  std::optional<std::uint16_t> channel;
  for (int i = 0; i < 4096; ++i) {
    const std::uint16_t c = next_channel_;
    next_channel_ = c == 0x4FFF ? 0x4000 : static_cast<std::uint16_t>(c + 1);
    if (!channels_.contains(c)) {
      channel = c;
      break;
    }
  }
  if (!channel) return;
  channels_.emplace(*channel, peer);
  permissions_.emplace(peer, Permission{now + kPermissionRefresh, now + kChannelRefresh, *channel, false});
  if (state_ == AllocationState::Allocated) {
    start(Kind::CreatePermission, now, peer);
    start(Kind::ChannelBind, now, peer, *channel);
  }
}

void TurnClient::send_to(const Address& peer, ByteSpan payload, Instant now, Bytes& out) {
  auto it = permissions_.find(peer);
  if (it == permissions_.end()) {
    add_peer(peer, now);
    it = permissions_.find(peer);
  }
  if (it != permissions_.end() && it->second.bound) {
    stun::channel_data_into(it->second.channel, payload, out);
    return;
  }
  stun::Message m;
  m.method = stun::Method::Send;
  m.cls = stun::Class::Indication;
  m.transaction_id = fresh_id();
  m.attributes.push_back(stun::Attribute::with_address(stun::attr::XorPeerAddress, peer));
  m.attributes.push_back(stun::Attribute::with_data(stun::attr::Data, payload));
  out = stun::encode(m);
}

Bytes TurnClient::send_to(const Address& peer, ByteSpan payload, Instant now) {
  Bytes out;
  send_to(peer, payload, now, out);
  return out;
}

void TurnClient::forget_peer(const Address& peer) {
  auto it = permissions_.find(peer);
  if (it == permissions_.end()) return;
  channels_.erase(it->second.channel);
  permissions_.erase(it);
}

void TurnClient::drop_renewal_transactions() {
  std::erase_if(transactions_, [](const auto& kv) { return kv.second.kind == Kind::Renewal; });
}

void TurnClient::refresh_now(Instant now) {
  drop_renewal_transactions();
  renewing_ = false;
  renewal_result_ = {};
  if (realm_ && state_ == AllocationState::Allocated) {
    renewing_ = true;
    start(Kind::Renewal, now);
    return;
  }
  renewal_result_ = {RenewalResult::State::Failure, "no allocation"};
}

RenewalResult TurnClient::take_renewal_result() { return std::exchange(renewal_result_, RenewalResult{}); }

void TurnClient::close(Instant now) {
  if (state_ != AllocationState::Allocated) return;
  start(Kind::Refresh, now, {}, 0, 0);
  state_ = AllocationState::Closed;
  transactions_.clear();
  refresh_at_.reset();
}

}  // namespace korvan::turn
