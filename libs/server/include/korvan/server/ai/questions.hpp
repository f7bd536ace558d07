#pragma once
// Questions to the AI: the mention that makes a chat line one, who may ask,
// the daily quotas shared by every AI connection of a server, and the texts
// an asker gets back when refused or when the service fails.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/ai/provider.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::e2e {
class Session;
}

namespace korvan::ai {

struct QuotaBook {
  std::uint64_t day = 0;                       // Unix seconds / 86400
  std::map<std::string, std::uint32_t> counts;  // by the asker's fingerprint
  std::uint32_t server_count = 0;
};

struct QuotaVerdict {
  enum class Kind : std::uint8_t { Unlimited, Allowed, PersonDone, ServerDone };
  Kind kind = Kind::Unlimited;
  std::uint32_t number = 0;  // questions left (Allowed), the limit (PersonDone)
  bool operator==(const QuotaVerdict&) const = default;
};

// Counts one question; the caller holds the book's lock.
QuotaVerdict quota_check(QuotaBook& book, const server::records::AiSettings& settings, std::string_view fingerprint,
                         bool is_final_boss, std::uint64_t now);

// The book of one AiContext, behind its own lock, taken for one count only.
class Quotas {
 public:
  QuotaVerdict count(const server::records::AiSettings& settings, std::string_view fingerprint, bool is_final_boss,
                     std::uint64_t now) {
    std::lock_guard lock(m_);
    return quota_check(book_, settings, fingerprint, is_final_boss, now);
  }
  // Takes back one question counted today that got no answer.
  void give_back(std::string_view fingerprint, std::uint64_t now);

 private:
  std::mutex m_;
  QuotaBook book_;
};

struct AiContext;

}  // namespace korvan::ai

namespace korvan::bot {

struct Question {
  std::string text;  // mention taken out (channel) or whole (private)
  std::shared_ptr<const provider::Picture> picture;
  std::uint32_t session = 0;
  bool is_private = false;
};

// "@" and the AI's name in lower case.
std::string mention_needle(std::string_view name);
// Byte index of the first ASCII-case-insensitive occurrence.
std::optional<std::size_t> find_mention(std::string_view text, std::string_view needle);
// Without its first occurrence, trimmed of white space at both ends.
std::string strip_mention(std::string_view text, std::string_view needle);

std::optional<std::uint32_t> session_of_key(const e2e::Session& session, ByteSpan key);
std::optional<std::uint32_t> session_of_key(const std::map<std::uint32_t, proto::UserState>& users, ByteSpan key);
// The channel's names, topmost first, joined with "/" (at most 33).
std::string channel_path(const e2e::Session& session, std::uint32_t channel);
std::string channel_path(const std::map<std::uint32_t, proto::Channel>& channels, std::uint32_t channel);

// Whether a question goes on, and with what.
struct Admission {
  enum class Outcome : std::uint8_t { Admitted, Refused, Dropped };
  Outcome outcome = Outcome::Dropped;
  std::string refusal;  // Refused: the notice for the asker, privately
  proto::UserState asker;
  ai::QuotaVerdict verdict;
  // "no limit", or how many questions are left today.
  std::string questions_left() const;
};

// Rank and quota, in this order; counts the question when it goes on.
Admission admit(const server::records::AiSettings& settings, ai::Quotas& quotas, const proto::UserState* asker,
                proto::Rights asker_rights, std::uint64_t now);
// The same with the asker looked up in the session by session id.
Admission admit(ai::AiContext& context, const e2e::Session& session, const Question& question);

bool english(const server::records::AiSettings& settings);
std::string_view rank_refusal(bool english);
std::string_view server_done_text(bool english);
std::string_view person_done_text(bool english);
std::string_view service_failed_text(bool english);
std::string_view no_key_text(bool english);

// The text as chat carries it: CR LF and a lone CR become a line feed, the
// other control characters go; tabs and line feeds stay.
std::string chat_safe(std::string_view text);

// Where an answer of the service goes and what of it is sent.
struct Route {
  std::string text;
  bool is_private = true;
  std::optional<std::string> picture_address;  // from the first usable IMAGE: line
};
// `forced_private`: a tool call of the exchange made the answer private.
Route route_answer(std::string_view answer, bool asked_privately, bool forced_private);

}  // namespace korvan::bot
