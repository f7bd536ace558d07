#include "ai/bot/participant.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/crypto/e2e/chat.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/ai/bot/connection.hpp"

namespace korvan::ai::bot {
namespace {

bool same_key(ByteSpan a, ByteSpan b) { return std::ranges::equal(a, b); }

bool is_moderator(const e2e::Session& s, const proto::UserState& u) {
  if (u.bot || u.waiting) return false;
  if (u.role > 1) return true;
  const proto::Rights r = s.rights_of(u.session);
  using proto::Right;
  return r.has(Right::move) || r.has(Right::kick) || r.has(Right::ban) || r.has(Right::admit);
}

}  // namespace

std::string path_of(const std::map<std::uint32_t, proto::Channel>& channels, std::uint32_t id) {
  std::vector<const std::string*> names;
  // A tree deeper than this is broken; stop rather than loop.
  for (auto it = channels.find(id); it != channels.end() && names.size() < 16; it = channels.find(it->second.parent)) {
    names.push_back(&it->second.name);
    if (it->second.parent == it->first) break;
  }
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!out.empty()) out += '/';
    out += **n;
  }
  return out;
}

Participant::Participant(std::shared_ptr<AiContext> context, std::string path, e2e::Session session,
                         std::shared_ptr<Bell> bell)
    : context_(std::move(context)),
      path_(std::move(path)),
      session_(std::move(session)),
      bell_(bell),
      answers_(std::make_shared<Inbox<AiReply>>(bell)),
      blobs_(std::make_shared<Inbox<BlobIn>>(bell)),
      notices_(AiEvents::subscribe(context_->events)),
      start_(context_->clock->now()) {
  update_primary();
}

Participant::~Participant() {
  // Answers still being worked out go nowhere now.
  answers_->close();
  blobs_->close();
}

std::optional<std::uint32_t> Participant::current_channel() const {
  auto it = session_.users().find(session_.own_session());
  if (it == session_.users().end()) return std::nullopt;
  return it->second.channel;
}

void Participant::find_channel() {
  for (const auto& [id, ch] : session_.channels()) {
    if (path_of(session_.channels(), id) != path_) continue;
    if (current_channel() == id || wanted_ == id) return;
    wanted_ = id;
    last_join_ = context_->clock->now();
    session_.send_join(id, std::nullopt);
    return;
  }
}

void Participant::handle_events() {
  while (auto ev = session_.pop_event()) {
    if (ev->get<e2e::Event::LoggedIn>() || ev->get<e2e::Event::ChannelsChanged>()) find_channel();
  }
}

void Participant::handle_queues() {
  while (auto reply = answers_->pop()) send_reply(std::move(*reply));
  while (auto blob = blobs_->pop()) {
    (void)blob;
  }
}

void Participant::on_tick() {
  const auto now = context_->clock->now();
  session_.tick(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count()));
  // A connection that is not the first lets the notices pass, so that it
  // does not deliver old ones once it becomes the first.
  while (auto notice = notices_.next())
    if (primary_) post_notice(*notice);
  const auto here = current_channel();
  if (here && wanted_ && *here != *wanted_ && now - last_join_ >= kRejoinPause &&
      session_.channels().contains(*wanted_)) {
    spdlog::info("AI back to its own channel channel={}", path_);
    last_join_ = now;
    session_.send_join(*wanted_, std::nullopt);
  }
}

void Participant::update_primary() {
  std::lock_guard lock(context_->channel_lock);
  primary_ = !context_->channels.empty() && context_->channels.front() == path_;
}

void Participant::post_notice(const AiNotice& notice) {
  const auto own = session_.own_session();
  for (const auto& [id, u] : session_.users()) {
    if (id == own) continue;
    const bool to_them = notice.to ? same_key(*notice.to, u.identity_key) : is_moderator(session_, u);
    if (!to_them) continue;
    if (auto r = send_private_text(id, notice.text); !r)
      spdlog::info("AI notice not sent session={} error={}", id, r.error().text());
  }
}

bool Participant::end_oldest_private_chat() {
  const auto own = session_.own_session();
  const e2e::GroupSlot* oldest = nullptr;
  std::uint64_t oldest_use = 0;
  for (const auto& [key, slot] : session_.groups()) {
    if (e2e::key_creator(key) != own || !slot.is_private_chat()) continue;
    const std::uint32_t peer = slot.targets->sessions[0];
    // A chat still holding messages for its peer is not the one to end.
    const bool waiting = std::ranges::any_of(session_.pending_private(),
                                             [&](const e2e::PendingPrivate& p) { return p.peer == peer; });
    if (waiting) continue;
    auto use = private_use_.find(peer);
    const std::uint64_t at = use == private_use_.end() ? 0 : use->second;
    if (!oldest || at < oldest_use) {
      oldest = &slot;
      oldest_use = at;
    }
  }
  if (!oldest) return false;
  private_use_.erase(oldest->targets->sessions[0]);
  (void)session_.set_whisper(oldest->target_id, {}, {});
  return true;
}

e2e::Result Participant::send_private_text(std::uint32_t peer, std::string_view text) {
  auto r = session_.private_chat(peer, text, std::nullopt);
  if (!r && r.error().kind == crypto::CryptoError::Kind::Session && r.error().detail == e2e::kTooManyPrivateChats &&
      end_oldest_private_chat())
    r = session_.private_chat(peer, text, std::nullopt);
  if (r) private_use_[peer] = ++uses_;
  return r;
}

void Participant::send_reply(AiReply reply) {
  const std::string text = truncate_chars(reply.text, kReplyChars);
  auto sent = reply.private_ ? send_private_text(reply.session, text) : session_.chat_text(text);
  if (!sent) spdlog::info("AI answer not sent error={}", sent.error().text());
  if (!reply.picture) return;
  auto& pic = *reply.picture;
  e2e::ChatPayload::Image image;
  if (pic.blob_id.size() != image.blob_id.size() || pic.blob_key.size() != image.key.size()) return;
  std::ranges::copy(pic.blob_id, image.blob_id.begin());
  std::ranges::copy(pic.blob_key, image.key.begin());
  image.size = static_cast<std::uint32_t>(pic.sealed.size());
  std::optional<std::uint32_t> place;
  expected<void, crypto::CryptoError> announced;
  if (reply.private_) {
    place = session_.peer_group(reply.session);
    if (!place)
      announced = unexpected(crypto::CryptoError::session("private chat not ready; send a message first"));
    else
      announced = session_.send_private(*place, e2e::ChatPayload{image});
  } else {
    place = current_channel();
    auto r = session_.send_chat(e2e::ChatPayload{image});
    if (r) announced = {};
    else announced = unexpected(r.error());
  }
  if (!announced || !place) {
    spdlog::info("AI image not sent error={}", announced ? std::string("not in a channel") : announced.error().text());
    if (reply.private_) (void)send_private_text(reply.session, pic.address);
    else (void)session_.chat_text(pic.address);
    return;
  }
  pictures_out_.push_back({proto::BlobHeader{*place, pic.blob_id, image.size}, std::move(pic.sealed)});
}

}  // namespace korvan::ai::bot
