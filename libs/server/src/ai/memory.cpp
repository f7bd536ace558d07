/*
 * Keeps what the AI remembers for a while: recent chat lines, who was in its channel and when,
 * question and answer pairs per person, and the messages used to spot spam. Callers pass the time
 * in, and old entries are dropped whenever something is added, so nothing here needs a timer. Ages
 * are unsigned, so each subtraction is guarded by a comparison in case the clock went back. The
 * prompt code reads the lines, presence and conversations again.
 */
#include "korvan/server/ai/memory.hpp"

#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/server/records/text.hpp"

namespace korvan::memory {

// Adds first and drops from the front after that. The age check cannot remove the new line,
// because its time equals now.
void add_line(ai::AiMemory& memory, std::uint64_t now, std::string line) {
  auto& lines = memory.lines;
  lines.push_back({now, std::move(line)});
  while (lines.size() > kMaxLines || (now > lines.front().at && now - lines.front().at > kLineAge)) lines.pop_front();
}

// Rounds down to whole minutes: 59 seconds gives "0 min ago" and 7325 seconds gives "2 h 2 min
// ago". A time ahead of now counts as 0.
std::string age(std::uint64_t at, std::uint64_t now) {
  const std::uint64_t s = now > at ? now - at : 0;
  if (s >= 3600) return std::to_string(s / 3600) + " h " + std::to_string((s / 60) % 60) + " min ago";
  return std::to_string(s / 60) + " min ago";
}

std::string render_line(const ai::ChatLine& line, std::uint64_t now) {
  return "[" + age(line.at, now) + "] " + line.line;
}

// Turns a list of who is in the channel now into arrivals and departures. Somebody who left at
// 2000 and is back at 2600 gets missed_from 2000 and arrived 2600. A person never seen before
// missed everything since memory.start, unless they show up within the grace time, when they count
// as present from the beginning. A key listed twice is handled once, as present is already set the
// second time.
void note_presence(ai::AiMemory& memory, const std::vector<Bytes>& in_channel, std::uint64_t now) {
  for (const Bytes& key : in_channel) {
    ai::Presence& p = memory.presence[key];
    if (p.present) continue;
    p.present = true;
    p.arrived = now;
    if (p.left)
      p.missed_from = p.left;
    else if (now > memory.start + kArrivalGrace)
      p.missed_from = memory.start;
    else
      p.missed_from.reset();
  }
  // Must see the complete list: whoever is missing from it is marked as gone.
  for (auto& [key, p] : memory.presence) {
    if (p.present && std::find(in_channel.begin(), in_channel.end(), key) == in_channel.end()) {
      p.present = false;
      p.left = now;
    }
  }
}

void note_presence(ai::AiMemory& memory, const e2e::Session& session, std::uint64_t now) {
  const auto& users = session.users();
  auto self = users.find(session.own_session());
  // Without an own entry the channel is unknown. Going on with an empty list would mark everybody
  // as having left.
  if (session.own_session() == 0 || self == users.end()) return;
  std::vector<Bytes> keys;
  for (const auto& [id, user] : users)
    if (user.channel == self->second.channel && !user.bot) keys.push_back(user.identity_key);
  note_presence(memory, keys, now);
}

void add_exchange(ai::Conversations& conversations, ByteSpan asker, std::string_view question,
                  std::string_view answer, std::uint64_t now) {
  // Conversations are kept by identity key, so they carry on when the person reconnects with
  // another session number.
  auto& exchanges = conversations[Bytes(asker.begin(), asker.end())];
  exchanges.push_back({truncate_chars(question, kExchangeChars), now, truncate_chars(answer, kExchangeChars)});
  while (exchanges.size() > kMaxExchanges) exchanges.pop_front();
  // Looks through all conversations, not just this one, so people who stopped asking are forgotten
  // when somebody else asks.
  std::erase_if(conversations, [&](const auto& entry) {
    const auto& list = entry.second;
    return list.empty() || (now > list.back().at && now - list.back().at > kConversationAge);
  });
}

}  // namespace korvan::memory

namespace korvan::bot {

bool has_link(std::string_view text) {
  const std::string low = text::lower(text);
  for (std::string_view mark : {"http://", "https://", "www.", "discord.gg/"})
    if (low.find(mark) != std::string::npos) return true;
  return false;
}

// Stores the message for its sender and returns a reason when it completes a spam pattern. The
// message history is kept even with the spam setting off; the spam window is filled only when it
// is on.
std::optional<ai::SpamReason> note_message(ai::Persons& persons, ByteSpan sender,
                                           const std::optional<std::string_view>& text, std::uint64_t now_ms,
                                           const server::records::Auto& settings) {
  using memory::kMessageAge;
  ai::PersonRecord& person = persons[Bytes(sender.begin(), sender.end())];
  const std::uint64_t now_s = now_ms / 1000;
  person.messages.push_back({now_s, text ? truncate_chars(*text, memory::kMessageChars) : std::string("[picture]")});
  while (person.messages.size() > memory::kMaxMessages ||
         (now_s > person.messages.front().at && now_s - person.messages.front().at > kMessageAge))
    person.messages.pop_front();
  if (!settings.spam) return std::nullopt;

  ai::SpamMark mark;
  mark.at_ms = now_ms;
  std::uint32_t mentions = 0;
  if (text) {
    // Counts every @ character in this one message; mentions are not added up over the window.
    mentions = static_cast<std::uint32_t>(std::count(text->begin(), text->end(), '@'));
    mark.text = text::lower(text::collapse_join(*text));
    mark.link = has_link(*text);
  }
  auto& window = person.spam_window;
  window.push_back(mark);
  while (now_ms > window.front().at_ms && now_ms - window.front().at_ms > memory::kSpamWindowMs) window.pop_front();

  std::uint32_t burst = 0, repeats = 0, links = 0, pictures = 0;
  for (const ai::SpamMark& m : window) {
    if (now_ms <= m.at_ms || now_ms - m.at_ms <= memory::kBurstMs) ++burst;
    // The window already holds the new message, so it counts itself: with spam_repeat at 3, "Hi",
    // "hi" and "HI" flag the third. Pictures have no text and never count as repeats.
    if (mark.text && m.text == mark.text) ++repeats;
    if (m.link) ++links;
    if (!m.text) ++pictures;
  }
  std::optional<ai::SpamReason> reason;
  // The first match wins, so a message that breaks several limits reports only one reason.
  if (mentions >= settings.spam_mentions)
    reason = ai::SpamReason::mentions;
  else if (mark.text && !mark.text->empty() && repeats >= settings.spam_repeat)
    reason = ai::SpamReason::repeated;
  else if (links >= settings.spam_links)
    reason = ai::SpamReason::links;
  else if (pictures >= settings.spam_images)
    reason = ai::SpamReason::pictures;
  else if (burst >= settings.spam_burst)
    reason = ai::SpamReason::too_many_messages;
  if (reason) {
    // Starting over with an empty window means the same messages cannot cause a second flag.
    window.clear();
    person.last_flagged = now_s;
  }
  return reason;
}

std::vector<provider::Message> history_turns(const std::deque<ai::AiExchange>& exchanges, std::uint64_t now) {
  std::vector<provider::Message> turns;
  for (const ai::AiExchange& e : exchanges) {
    // Checked per exchange, because add_exchange drops a conversation by the age of its newest
    // entry and old ones can remain in front of it.
    if (now > e.at && now - e.at > memory::kConversationAge) continue;
    turns.push_back({e.question, "user", nullptr});
    turns.push_back({e.answer, "assistant", nullptr});
  }
  return turns;
}

}  // namespace korvan::bot
