/*
 * Decides whether a question to the AI may be asked, and shapes the text going in and out. admit
 * checks the asker's key, then rank, then the daily quota, and returns an admission or a ready
 * refusal text in English or Dutch. The counts live in a book that covers one day and is reset by
 * the first check of another day. Mentions are found and cut with ASCII case folding, and
 * route_answer splits an AI answer into destination, picture and text.
 */
#include "korvan/server/ai/questions.hpp"

#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/server/ai/start.hpp"

namespace korvan::ai {

// A refusal leaves both counters alone, so just the questions that go through use up the day. No
// lock is taken here, so the caller must hold one for the book.
QuotaVerdict quota_check(QuotaBook& book, const server::records::AiSettings& settings, std::string_view fingerprint,
                         bool is_final_boss, std::uint64_t now) {
  using K = QuotaVerdict::Kind;
  const std::uint64_t today = now / 86400;
  // Days are whole multiples of 86400 seconds, so the change falls at midnight UTC. A server limit
  // of 5 refuses once server_count reaches 5, since 4 < 5.
  if (today != book.day) {
    book.counts.clear();
    book.day = today;
    book.server_count = 0;
  } else if (settings.server_daily - 1u < book.server_count) {
    // Wraps for 0, which means no server limit.
    return {K::ServerDone, 0};
  }
  // A boss_daily of 0 means no personal limit, while per_user_daily is raised to at least 1 so
  // that 0 there cannot turn into unlimited.
  const std::uint32_t limit =
      is_final_boss ? settings.boss_daily : std::max<std::uint32_t>(settings.per_user_daily, 1);
  std::uint32_t& count = book.counts[std::string(fingerprint)];
  if (limit == 0) {
    ++count;
    ++book.server_count;
    return {K::Unlimited, 0};
  }
  if (count >= limit) return {K::PersonDone, limit};
  ++count;
  ++book.server_count;
  return {K::Allowed, limit - count};
}

// Returns one question to both counts, under the fingerprint it was counted for. Neither count
// goes below zero, and an unknown fingerprint changes nothing.
void Quotas::give_back(std::string_view fingerprint, std::uint64_t now) {
  std::lock_guard lock(m_);
  if (now / 86400 != book_.day) return;  // a new day has counted afresh
  auto at = book_.counts.find(std::string(fingerprint));
  if (at == book_.counts.end() || at->second == 0) return;
  --at->second;
  if (book_.server_count > 0) --book_.server_count;
}

}  // namespace korvan::ai

namespace korvan::bot {
namespace {

// Bytes outside A to Z pass through unchanged, so UTF-8 text keeps its length and an offset found
// while folding fits the original.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string mention_needle(std::string_view name) {
  std::string needle = "@";
  for (char c : name) needle += fold_ascii(c);
  return needle;
}

std::optional<std::size_t> find_mention(std::string_view text, std::string_view needle) {
  if (needle.empty() || needle.size() > text.size()) return needle.empty() ? std::optional<std::size_t>(0) : std::nullopt;
  auto same = [](char a, char b) { return fold_ascii(a) == fold_ascii(b); };
  auto at = std::search(text.begin(), text.end(), needle.begin(), needle.end(), same);
  if (at == text.end()) return std::nullopt;
  return static_cast<std::size_t>(at - text.begin());
}

// Cuts just the first mention and leaves the spaces around it: "hey @Kai why" becomes "hey  why"
// with two spaces.
std::string strip_mention(std::string_view text, std::string_view needle) {
  auto at = find_mention(text, needle);
  if (!at) return std::string(trim_white_space(text));
  std::string joined(text.substr(0, *at));
  joined += text.substr(*at + needle.size());
  return std::string(trim_white_space(joined));
}

std::optional<std::uint32_t> session_of_key(const std::map<std::uint32_t, proto::UserState>& users, ByteSpan key) {
  for (const auto& [id, user] : users)
    if (std::ranges::equal(user.identity_key, key)) return id;
  return std::nullopt;
}

std::optional<std::uint32_t> session_of_key(const e2e::Session& session, ByteSpan key) {
  return session_of_key(session.users(), key);
}

std::string channel_path(const std::map<std::uint32_t, proto::Channel>& channels, std::uint32_t channel) {
  std::vector<std::string_view> names;
  auto at = channels.find(channel);
  // The walk goes from the channel up until a parent is not in the map. The cap of 33 names also
  // ends it if parents form a loop. An unknown channel gives an empty path.
  while (at != channels.end() && names.size() < 33) {
    names.push_back(at->second.name);
    at = channels.find(at->second.parent);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  return path;
}

std::string channel_path(const e2e::Session& session, std::uint32_t channel) {
  return channel_path(session.channels(), channel);
}

// The number means questions left just for Allowed; for PersonDone quota_check stores the limit in
// it.
std::string Admission::questions_left() const {
  if (verdict.kind == ai::QuotaVerdict::Kind::Unlimited) return "no limit";
  return std::to_string(verdict.number);
}

// Any other language value selects the Dutch texts.
bool english(const server::records::AiSettings& settings) { return settings.language == "en"; }

std::string_view rank_refusal(bool en) {
  return en ? "Your role cannot ask the AI on this server." : "Je rol mag de AI op deze server (nog) niets vragen.";
}
std::string_view server_done_text(bool en) {
  return en ? "The AI has done enough for this server today. Try again tomorrow!"
            : "De AI heeft vandaag genoeg gedaan voor deze server. Morgen weer!";
}
std::string_view person_done_text(bool en) {
  return en ? "You have used your questions for today. Try again tomorrow!"
            : "Je hebt je vragen voor vandaag gebruikt. Morgen weer!";
}
std::string_view service_failed_text(bool en) {
  return en ? "The AI cannot be reached right now. Please try again later."
            : "De AI is even niet bereikbaar. Probeer het later nog eens.";
}
std::string_view no_key_text(bool en) {
  return en ? "K-AI has no API key yet. The admin can set it in the Boss Room, under AI."
            : "K-AI heeft nog geen API-sleutel. De beheerder kan die instellen in de Boss Room, bij AI.";
}

Admission admit(const server::records::AiSettings& settings, ai::Quotas& quotas, const proto::UserState* asker,
                proto::Rights asker_rights, std::uint64_t now) {
  using O = Admission::Outcome;
  using K = ai::QuotaVerdict::Kind;
  Admission a;
  // Every user the server lists has a 32-byte key; anything else is dropped.
  if (!asker || asker->identity_key.size() != 32) return a;
  a.asker = *asker;
  const bool en = english(settings);
  // Rank comes before the quota so that a rank refusal costs no question. The bot right lets an
  // asker in below min_rank.
  if (!asker_rights.has(proto::Right::bot) && asker->role < settings.min_rank) {
    a.outcome = O::Refused;
    a.refusal = rank_refusal(en);
    return a;
  }
  const std::string fp = identity::fingerprint(identity::KeyView(asker->identity_key.data(), 32));
  a.verdict = quotas.count(settings, fp, asker->role >= 3, now);
  if (a.verdict.kind == K::ServerDone || a.verdict.kind == K::PersonDone) {
    a.outcome = O::Refused;
    a.refusal = a.verdict.kind == K::ServerDone ? server_done_text(en) : person_done_text(en);
    return a;
  }
  a.outcome = O::Admitted;
  return a;
}

Admission admit(ai::AiContext& context, const e2e::Session& session, const Question& question) {
  const auto& users = session.users();
  auto at = users.find(question.session);
  // An asker who is no longer in the session becomes a null pointer, which the other admit drops
  // without a refusal text.
  const proto::UserState* asker = at == users.end() ? nullptr : &at->second;
  const std::uint64_t now = context.clock ? context.clock->unix_seconds() : 0;
  return admit(context.settings, context.quotas, asker, session.rights_of(question.session), now);
}

// Turns CR LF and a lone CR into one newline and drops control characters apart from tab and
// newline, including DEL and 0x80 to 0x9F. Other characters are copied as their original bytes.
std::string chat_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::next(text, i);
    if (c == '\r') {
      out += '\n';
      if (i < text.size() && text[i] == '\n') ++i;
    } else if ((c >= 0x20 && c < 0x7F) || c > 0x9F || c == '\t' || c == '\n') {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Without a CHANNEL: prefix is_private keeps its default from Route, so an unmarked answer and a
// PRIVATE: one are routed alike. Even with CHANNEL: the answer is private if it was asked
// privately or forced.
Route route_answer(std::string_view answer, bool asked_privately, bool forced_private) {
  Route r;
  std::string_view text = trim_white_space(answer);
  if (text.starts_with("PRIVATE:")) {
    text = trim_white_space(text.substr(8));
  } else if (text.starts_with("CHANNEL:")) {
    text = trim_white_space(text.substr(8));
    r.is_private = asked_privately || forced_private;
  }
  std::string kept;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    pos = end + 1;
    std::string_view trimmed = trim_white_space(line);
    // IMAGE: lines never reach the text. The first one with an https address supplies the picture,
    // and later or unusable ones are just removed.
    if (trimmed.starts_with("IMAGE:")) {
      std::string_view address = trim_white_space(trimmed.substr(6));
      while (!address.empty() && (address.front() == '<' || address.front() == '>')) address.remove_prefix(1);
      while (!address.empty() && (address.back() == '<' || address.back() == '>')) address.remove_suffix(1);
      if (!r.picture_address && address.size() >= 8 && address.starts_with("https://"))
        r.picture_address = std::string(address);
      continue;
    }
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  r.text = std::string(trim_white_space(kept));
  return r;
}

}  // namespace korvan::bot
