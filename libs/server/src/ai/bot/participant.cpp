/*
 * Runs one AI connection inside its channel: it turns session events into memory lines, spam
 * checks and questions, and sends the answers back. Chat and picture events arrive through
 * handle_events; work done on other threads comes back through three inboxes that handle_queues
 * empties. on_tick does what depends on time: rejoining the channel, posting notices and releasing
 * questions that waited too long for a picture. A picture passes through the pairing, then a
 * worker that checks it, then the cache, where a question can pick it up. Replies leave as text
 * first, and their sealed pictures are queued for the caller to take.
 */
#include "ai/bot/participant.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/crypto/e2e/chat.hpp"
#include "korvan/proto/rights.hpp"
#include "ai/bot/asking.hpp"
#include "korvan/server/ai/bot/connection.hpp"
#include "korvan/server/ai/hooks.hpp"
#include "korvan/server/ai/questions.hpp"
#include "korvan/server/ai/vision.hpp"

namespace korvan::bot {
namespace {

bool same_key(ByteSpan a, ByteSpan b) { return std::ranges::equal(a, b); }

// Decides who gets a notice that names no recipient. Bots and people still waiting never do; a
// role above 1 is enough by itself, otherwise one of the four rights below is.
bool is_moderator(const e2e::Session& s, const proto::UserState& u) {
  if (u.bot || u.waiting) return false;
  if (u.role > 1) return true;
  const proto::Rights r = s.rights_of(u.session);
  using proto::Right;
  return r.has(Right::move) || r.has(Right::kick) || r.has(Right::ban) || r.has(Right::admit);
}

}  // namespace

// Climbs from the channel to its root, then joins the names in reverse. With 7 "B" under 3 "A",
// and 3 its own parent, the names are collected as B, A and the result is "A/B". An unknown id
// gives an empty string.
std::string path_of(const std::map<std::uint32_t, proto::Channel>& channels, std::uint32_t id) {
  std::vector<const std::string*> names;
  // A tree deeper than this is broken; stop rather than loop.
  for (auto it = channels.find(id); it != channels.end() && names.size() < 16; it = channels.find(it->second.parent)) {
    names.push_back(&it->second.name);
    // A root may name itself as parent; without this its name would be repeated until the limit of
    // 16.
    if (it->second.parent == it->first) break;
  }
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!out.empty()) out += '/';
    out += **n;
  }
  return out;
}

// Members are initialised in the order the header declares them, so context_ is ready before the
// clock, events and settings are read through it. Keep it declared first: the parameter itself has
// been moved from by then. The three inboxes share one bell.
Participant::Participant(std::shared_ptr<AiContext> context, std::string path, e2e::Session session,
                         std::shared_ptr<Bell> bell)
    : context_(std::move(context)),
      path_(std::move(path)),
      session_(std::move(session)),
      bell_(bell),
      answers_(std::make_shared<Inbox<AiReply>>(bell)),
      blobs_(std::make_shared<Inbox<BlobIn>>(bell)),
      notices_(AiEvents::subscribe(context_->events)),
      start_(context_->clock->now()),
      checked_(std::make_shared<Inbox<PictureResult>>(bell)),
      needle_(mention_needle(context_->settings.name)),
      memory_(context_->clock->unix_seconds()) {
  update_primary();
}

Participant::~Participant() {
  // Answers still being worked out go nowhere now.
  answers_->close();
  // A picture check still running holds its own reference to checked_, so its late push meets a
  // closed queue and not a destroyed one.
  blobs_->close();
  checked_->close();
}

// Empty while the own session is missing from the user list; callers treat that as being in no
// channel.
std::optional<std::uint32_t> Participant::current_channel() const {
  auto it = session_.users().find(session_.own_session());
  if (it == session_.users().end()) return std::nullopt;
  return it->second.channel;
}

// Looks for the channel whose full path equals path_ and asks to join it. It runs again at each
// channel change, since the channel may appear only later.
void Participant::find_channel() {
  for (const auto& [id, ch] : session_.channels()) {
    if (path_of(session_.channels(), id) != path_) continue;
    // Already there or already asked: no second join goes out when the channel list changes again.
    // Repeating a join is left to on_tick, which keeps a pause between tries.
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
    else if (auto* c = ev->get<e2e::Event::Chat>()) on_chat(*c);
    else if (auto* p = ev->get<e2e::Event::PrivateChat>()) on_private(*p);
    else if (auto* i = ev->get<e2e::Event::Image>()) on_image(*i);
  }
}

void Participant::handle_queues() {
  while (auto reply = answers_->pop()) send_reply(std::move(*reply));
  while (auto blob = blobs_->pop()) on_blob(std::move(*blob));
  while (auto result = checked_->pop()) on_picture(std::move(*result));
}

void Participant::on_tick() {
  const auto now = context_->clock->now();
  // The session counts in milliseconds since this object was made, not in wall clock time.
  session_.tick(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count()));
  // Each notice goes out from the connection that was the first when it was
  // sent; the others let it pass.
  while (auto notice = notices_.next_for(path_, primary_)) post_notice(*notice);
  const auto here = current_channel();
  // Goes back after being moved away, or tries again after a join that had no effect. last_join_
  // is set at each try, so a refused join is repeated no faster than once per kRejoinPause, and
  // not at all while the channel is gone.
  if (here && wanted_ && *here != *wanted_ && now - last_join_ >= kRejoinPause &&
      session_.channels().contains(*wanted_)) {
    spdlog::info("AI back to its own channel channel={}", path_);
    last_join_ = now;
    session_.send_join(*wanted_, std::nullopt);
  }
  memory::note_presence(memory_, session_, unix_now());
  // These questions waited in vain for a picture and now go without one. An asker who has left in
  // the meantime has no session to answer, so the question is dropped.
  auto due = cache_.due(now);
  for (auto& [key, text] : due.questions) {
    auto who = session_of_key(session_, key.sender);
    if (!who) continue;
    handle_question(context_, session_, memory_, path_, Question{std::move(text), nullptr, *who, key.is_private},
                    answers_);
  }
  // Private pictures that nobody followed with words become questions with an empty text.
  for (auto& [key, picture] : due.pictures) question(key, std::string(), std::move(picture));
}

bool Participant::own_key(ByteSpan key) const { return same_key(key, session_.identity().public_key()); }

void Participant::question(const QuestionKey& key, std::string text, SharedPicture picture) {
  take_question(context_, session_, memory_, path_, key, std::move(text), std::move(picture), answers_);
}

// Each line of the own channel goes into memory, mention or not, so a later question can have the
// talk before it as context. Only then is it tested for spam, for a confirmation and for a
// mention, in that order.
void Participant::on_chat(const e2e::Event::Chat& chat) {
  const auto here = current_channel();
  if (!here || chat.channel != *here) return;
  const std::string name = chat.from_name.value_or("?");
  memory::add_line(memory_, unix_now(), name + ": " + chat.text);
  const Bytes key(chat.from.bytes().begin(), chat.from.bytes().end());
  if (!own_key(key)) {
    auto reason = note_message(memory_.persons, key, std::optional<std::string_view>(chat.text),
                               static_cast<std::uint64_t>(context_->clock->unix_ms()), context_->settings.auto_);
    if (reason) ai::spam_guard(context_, session_, memory_, key, name, *reason);
  }
  std::string stripped = strip_mention(chat.text, needle_);
  // Comes before the mention test, so a plain "yes" to a parked action counts without naming the
  // AI. False means the message goes on as a possible question.
  if (ai::take_confirmation(context_, session_, key, stripped, answers_)) return;
  if (!find_mention(chat.text, needle_)) return;
  const QuestionKey qk{key, false};
  // When parked, the cache holds a copy of the text and hands it out later through put, failed or
  // due. Asking here as well would answer the same question twice.
  auto asked = cache_.ask(qk, stripped, context_->clock->now());
  if (!asked.parked) question(qk, std::move(stripped), std::move(asked.picture));
}

// A private message needs no mention to be a question. It adds no channel memory line and is not
// counted for spam.
void Participant::on_private(const e2e::Event::PrivateChat& chat) {
  const Bytes key(chat.from.bytes().begin(), chat.from.bytes().end());
  if (own_key(key)) return;
  if (ai::take_confirmation(context_, session_, key, chat.text, answers_)) return;
  const QuestionKey qk{key, true};
  auto asked = cache_.ask(qk, chat.text, context_->clock->now());
  if (!asked.parked) question(qk, chat.text, std::move(asked.picture));
}

void Participant::on_image(const e2e::Event::Image& image) {
  const Bytes key(image.from.bytes().begin(), image.from.bytes().end());
  if (own_key(key)) return;
  bool is_private = false;
  if (e2e::is_whisper_key(image.channel)) {
    const auto owner = e2e::key_creator(image.channel);
    // A whisper group made by someone else counts as private. One made here counts only if the
    // session knows it as a private chat with a peer; pictures in other own groups are ignored.
    is_private = owner != session_.own_session() || session_.private_peer(image.channel).has_value();
    if (!is_private) return;
  } else {
    const auto here = current_channel();
    if (!here || image.channel != *here) return;
  }
  const auto now = context_->clock->now();
  if (!is_private) {
    const std::string name = image.from_name.value_or("?");
    memory::add_line(memory_, unix_now(), name + ": [picture]");
    const auto who = session_of_key(session_, key);
    // Bots are not counted for spam. A sender who is no longer in the user list is, since nothing
    // then marks them as a bot.
    const bool bot = who && session_.users().at(*who).bot;
    if (!bot) {
      auto reason = note_message(memory_.persons, key, std::nullopt,
                                 static_cast<std::uint64_t>(context_->clock->unix_ms()), context_->settings.auto_);
      if (reason) ai::spam_guard(context_, session_, memory_, key, name, *reason);
    }
  }
  const QuestionKey qk{key, is_private};
  // Set before the bytes are there or checked, so that a question sent right after the picture
  // waits for it.
  cache_.expect(qk, now);
  Announcement a{qk, image.key, image.size};
  // The bytes may have come before this announcement; then both halves are complete now. Otherwise
  // on_blob finishes the pair.
  if (auto whole = pairing_.announced(Bytes(image.blob_id.begin(), image.blob_id.end()), std::move(a), now))
    check_picture(std::move(*whole));
}

void Participant::on_blob(BlobIn blob) {
  if (auto whole = pairing_.blob_arrived(blob.id, std::move(blob.bytes), context_->clock->now()))
    check_picture(std::move(*whole));
}

// The job captures the context and the result queue but not this object, which may be destroyed
// while the job runs. Cache and session are therefore touched only later, in on_picture.
void Participant::check_picture(CompletePicture picture) {
  // Decoding blocks: it runs on the AI's workers and reports back through the queue.
  context_->asking->submit([context = context_, out = checked_, picture = std::move(picture)]() mutable {
    auto checked = vision::check_image(picture.announcement.blob_key, picture.sealed, picture.announcement.size,
                                       context->decodes);
    // Starts as a failure: a result whose picture stays null is what on_picture takes for
    // unreadable.
    PictureResult r{picture.announcement.from, nullptr, {}};
    if (checked) r.picture = std::make_shared<const provider::Picture>(std::move(*checked));
    else r.reason = checked.error().text();
    out->push(std::move(r));
    return provider::AskPool::Answer(std::string());
  });
}

void Participant::on_picture(PictureResult result) {
  const auto now = context_->clock->now();
  if (!result.picture) {
    spdlog::info("AI image not readable error={}", result.reason);
    // The waiting question is still asked, with an earlier picture of the same person if one is
    // recent enough, otherwise with none.
    if (auto parked = cache_.failed(result.key, now)) question(result.key, std::move(*parked), cache_.take(result.key, now));
    return;
  }
  spdlog::info("AI image received bytes={}", result.picture->bytes.size());
  // Without a waiting question the picture just stays in the cache for the next one.
  if (auto parked = cache_.put(result.key, result.picture, now)) question(result.key, std::move(*parked), result.picture);
}

void Participant::update_primary() {
  // The channel list is shared with other threads through the context. The first path in it is the
  // primary one: with "A/B" and "C" listed, only the participant for "A/B" posts notices.
  std::lock_guard lock(context_->channel_lock);
  primary_ = !context_->channels.empty() && context_->channels.front() == path_;
}

// With a recipient set, each session holding that identity key gets the notice; without one, each
// moderator does. A failed send is logged and the rest still get theirs.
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

// Frees a slot by ending the own private chat with the lowest use number. Returns false when each
// of them still has messages waiting or there is none.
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
    // A chat without a recorded use counts as 0 and goes first: of peer 4 with use 7 and peer 9
    // with none, 9 is ended.
    const std::uint64_t at = use == private_use_.end() ? 0 : use->second;
    if (!oldest || at < oldest_use) {
      oldest = &slot;
      oldest_use = at;
    }
  }
  if (!oldest) return false;
  // The peer is read before set_whisper, which may change the group that oldest points into.
  private_use_.erase(oldest->targets->sessions[0]);
  (void)session_.set_whisper(oldest->target_id, {}, {});
  return true;
}

e2e::Result Participant::send_private_text(std::uint32_t peer, std::string_view text) {
  auto r = session_.private_chat(peer, text, std::nullopt);
  // Only a full set of private chats is worth a second try, and only once; other errors go
  // straight back to the caller.
  if (!r && r.error().kind == crypto::CryptoError::Kind::Session && r.error().detail == e2e::kTooManyPrivateChats &&
      end_oldest_private_chat())
    r = session_.private_chat(peer, text, std::nullopt);
  // A counter instead of a time, so two sends in the same instant still have an order.
  if (r) private_use_[peer] = ++uses_;
  return r;
}

void Participant::send_reply(AiReply reply) {
  const std::string text = truncate_chars(reply.text, kReplyChars);
  auto sent = reply.private_ ? send_private_text(reply.session, text) : session_.chat_text(text);
  if (sent) {
    // Memory gets the shortened text, and only once it was sent, so it matches what people could
    // read. Private answers stay out of the channel's lines.
    if (!reply.private_) memory::add_line(memory_, unix_now(), context_->settings.name + ": " + text);
    if (reply.memory)
      memory::add_exchange(memory_.conversations, reply.memory->identity_key, reply.memory->question_line, text,
                           unix_now());
  } else {
    spdlog::info("AI answer not sent error={}", sent.error().text());
  }
  if (!reply.picture) return;
  auto& pic = *reply.picture;
  e2e::ChatPayload::Image image;
  // The targets are arrays of fixed size; a longer source would be copied past their end.
  if (pic.blob_id.size() != image.blob_id.size() || pic.blob_key.size() != image.key.size()) return;
  std::ranges::copy(pic.blob_id, image.blob_id.begin());
  std::ranges::copy(pic.blob_key, image.key.begin());
  image.size = static_cast<std::uint32_t>(pic.sealed.size());
  std::optional<std::uint32_t> place;
  expected<void, crypto::CryptoError> announced;
  if (reply.private_) {
    // Needs the group that the text above sets up, which is why the text goes first. The group or
    // channel found here also addresses the blob.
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
    // The picture could not be announced, so its address goes out as plain text instead.
    if (reply.private_) (void)send_private_text(reply.session, pic.address);
    else (void)session_.chat_text(pic.address);
    return;
  }
  // Queued only after the announcement was accepted. The header takes its size from image.size,
  // set before the bytes are moved away.
  pictures_out_.push_back({proto::BlobHeader{*place, pic.blob_id, image.size}, std::move(pic.sealed)});
}

}  // namespace korvan::bot
