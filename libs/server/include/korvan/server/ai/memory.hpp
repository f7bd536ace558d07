#pragma once
// What one AI connection remembers of its channel: recent chat, who is and
// was present, each person's own recent messages (where spam is noticed),
// and the AI's recent exchanges with each asker. Owned by the connection's
// task; nothing of it outlives the connection or is shared.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/server/ai/provider.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::e2e {
class Session;
}

namespace korvan::ai {

struct ChatLine {
  std::uint64_t at = 0;  // Unix seconds
  std::string line;
};

struct Presence {
  bool present = false;
  std::uint64_t arrived = 0;
  std::optional<std::uint64_t> left;
  std::optional<std::uint64_t> missed_from;
};

struct MessageMark {
  std::uint64_t at = 0;  // Unix seconds
  std::string text;
};

struct SpamMark {
  std::optional<std::string> text;  // none for a picture
  std::uint64_t at_ms = 0;
  bool link = false;
};

struct PersonRecord {
  std::deque<MessageMark> messages;
  std::deque<SpamMark> spam_window;
  std::optional<std::uint64_t> last_flagged;
  std::optional<std::uint64_t> last_warned;  // kept by the spam guard
};

struct AiExchange {
  std::string question;
  std::uint64_t at = 0;
  std::string answer;
};

// All keyed by the 32 bytes of a person's identity key.
using Persons = std::map<Bytes, PersonRecord>;
using Conversations = std::map<Bytes, std::deque<AiExchange>>;

struct AiMemory {
  explicit AiMemory(std::uint64_t start_s) : start(start_s) {}

  std::deque<ChatLine> lines;
  std::map<Bytes, Presence> presence;
  Persons persons;
  Conversations conversations;
  std::uint64_t start = 0;  // when the connection was set up
};

enum class SpamReason : std::uint8_t {
  too_many_messages = 0,
  repeated = 1,
  links = 2,
  pictures = 3,
  mentions = 4,
};

}  // namespace korvan::ai

namespace korvan::memory {

inline constexpr std::size_t kMaxLines = 300;
inline constexpr std::uint64_t kLineAge = 43'200;
inline constexpr std::size_t kMaxMessages = 20;
inline constexpr std::uint64_t kMessageAge = 900;
inline constexpr std::size_t kMessageChars = 300;
inline constexpr std::uint64_t kSpamWindowMs = 60'000;
inline constexpr std::uint64_t kBurstMs = 10'000;
inline constexpr std::size_t kMaxExchanges = 10;
inline constexpr std::size_t kExchangeChars = 800;
inline constexpr std::uint64_t kConversationAge = 1800;
// Who is in the channel within this time after the AI came in saw it all.
inline constexpr std::uint64_t kArrivalGrace = 5;

void add_line(ai::AiMemory& memory, std::uint64_t now, std::string line);
// "1 h 2 min ago", "0 min ago": the age of `at` seen from `now`.
std::string age(std::uint64_t at, std::uint64_t now);
// "[{age}] {line}".
std::string render_line(const ai::ChatLine& line, std::uint64_t now);

// One presence pass over the people (not bots) in the session's current
// channel; nothing before the session has its own user record.
void note_presence(ai::AiMemory& memory, const e2e::Session& session, std::uint64_t now);
// The same pass over keys already collected.
void note_presence(ai::AiMemory& memory, const std::vector<Bytes>& in_channel, std::uint64_t now);

void add_exchange(ai::Conversations& conversations, ByteSpan asker, std::string_view question,
                  std::string_view answer, std::uint64_t now);

}  // namespace korvan::memory

namespace korvan::bot {

// A link of the web or another chat service's invite link.
bool has_link(std::string_view text);

// Remembers a channel text (or a picture, when `text` is none) of a person
// and gives the spam reason it completes, if any.
std::optional<ai::SpamReason> note_message(ai::Persons& persons, ByteSpan sender,
                                           const std::optional<std::string_view>& text, std::uint64_t now_ms,
                                           const server::records::Auto& settings);

// The exchanges of the last half hour as "user" and "assistant" turns,
// oldest first, without pictures.
std::vector<provider::Message> history_turns(const std::deque<ai::AiExchange>& exchanges, std::uint64_t now);

}  // namespace korvan::bot
