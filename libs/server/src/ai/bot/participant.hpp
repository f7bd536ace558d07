#pragma once
// What one AI connection knows and does between the bytes: its end-to-end
// session, the channel it wants to be in, replies, notices and pictures.
// Only the connection's own strand touches it; other threads reach it
// through its queues.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/bot/pictures.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/server/ai/memory.hpp"
#include "korvan/server/ai/bot/reply.hpp"
#include "korvan/server/ai/start.hpp"

namespace korvan::bot {

using ai::AiContext;
using ai::AiEvents;
using ai::AiNotice;
using ai::AiReply;
using ai::AnswerQueue;
using ai::Bell;
using ai::Inbox;

inline constexpr std::chrono::seconds kBlobDeadline{60};

struct BlobIn {
  Bytes id;
  Bytes bytes;
};

// What the picture check of one complete picture came to.
struct PictureResult {
  QuestionKey key;
  SharedPicture picture;  // none when it failed
  std::string reason;
};

// A sealed picture whose announcement was queued, to go on a stream of its own.
struct PictureOut {
  proto::BlobHeader header;
  Bytes sealed;
};

// The path of a channel as the AI settings write it: names top first, joined by "/".
std::string path_of(const std::map<std::uint32_t, proto::Channel>& channels, std::uint32_t id);

class Participant {
 public:
  Participant(std::shared_ptr<AiContext> context, std::string path, e2e::Session session, std::shared_ptr<Bell> bell);
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  e2e::Session& session() { return session_; }
  const AnswerQueue& answers() const { return answers_; }
  const std::shared_ptr<Inbox<BlobIn>>& blobs() const { return blobs_; }
  const ai::AiMemory& memory() const { return memory_; }
  const Pairing& pairing() const { return pairing_; }

  // The session's events, oldest first.
  void handle_events();
  // Replies, notices (primary only) and blobs that came in.
  void handle_queues();
  void on_tick();
  void update_primary();
  bool primary() const { return primary_; }
  std::vector<PictureOut> take_pictures_to_send() { return std::exchange(pictures_out_, {}); }

  // Sends one reply: text, then its picture.
  void send_reply(AiReply reply);
  // Sends privately, ending the least recently used own private chat when
  // all are taken.
  e2e::Result send_private_text(std::uint32_t peer, std::string_view text);

 private:
  std::optional<std::uint32_t> current_channel() const;
  void find_channel();
  void post_notice(const AiNotice& notice);
  bool end_oldest_private_chat();
  std::uint64_t unix_now() const { return context_->clock->unix_seconds(); }
  bool own_key(ByteSpan key) const;
  void on_chat(const e2e::Event::Chat& chat);
  void on_private(const e2e::Event::PrivateChat& chat);
  void on_image(const e2e::Event::Image& image);
  void on_blob(BlobIn blob);
  void on_picture(PictureResult result);
  void check_picture(CompletePicture picture);
  void question(const QuestionKey& key, std::string text, SharedPicture picture);

  std::shared_ptr<AiContext> context_;
  std::string path_;
  e2e::Session session_;
  std::shared_ptr<Bell> bell_;
  AnswerQueue answers_;
  std::shared_ptr<Inbox<BlobIn>> blobs_;
  AiEvents::Reader notices_;
  TimePoint start_;
  std::optional<std::uint32_t> wanted_;
  TimePoint last_join_{};
  bool primary_ = false;
  std::vector<PictureOut> pictures_out_;
  std::shared_ptr<Inbox<PictureResult>> checked_;
  std::string needle_;
  ai::AiMemory memory_;
  Pairing pairing_;
  PictureCache cache_;
  // Own private chats by peer: when each was last used.
  std::map<std::uint32_t, std::uint64_t> private_use_;
  std::uint64_t uses_ = 0;
};

}  // namespace korvan::bot
