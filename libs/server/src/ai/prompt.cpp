/*
 * Builds what the model gets for one question: the system prompt, the tools, the earlier turns and
 * the question itself. build first works out the AI's channel, its rights and what the tools
 * allow, then joins the texts from the templates with live facts in a fixed order. Facts carries
 * those results to the helpers, so it must be complete before facts_block runs. Input holds
 * pointers to the session, settings, memory and question, which are read here without null checks.
 */
#include "korvan/server/ai/prompt.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/server/ai/hooks.hpp"
#include "korvan/server/core/ai_rights.hpp"
#include "prompt_templates.hpp"

namespace korvan::prompt {
namespace {

namespace t = templates;
using proto::Right;

// fmt::runtime turns off the compile-time check of the format text, so a placeholder without an
// argument throws fmt::format_error when the prompt is built. Arguments are inserted as they are:
// braces in a name or in chat are not read as placeholders.
template <class... Args>
std::string fill(std::string_view text, Args&&... args) {
  return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

std::string join(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += between;
    out += p;
  }
  return out;
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// What build works out once per question. own_channel is 0 while the AI is in no channel; the two
// may_ flags follow from the tools offered for this asker, while rights holds what the owner
// ticked for the AI.
struct Facts {
  std::string current_path;
  std::uint32_t own_channel = 0;
  bool may_manage = false;
  bool may_move_ai = false;
  proto::Rights rights;
};

// Describes one configured channel by where its connection is now. No key yet, or a key without a
// session, reads as connecting. A connection that sits elsewhere is reported with both paths, so
// the model does not claim to read a channel it is not in.
std::string channel_entry(const Input& in, const Facts& f, const std::string& configured) {
  const auto key = in.keys.find(configured);
  std::optional<std::uint32_t> session;
  if (key != in.keys.end()) session = bot::session_of_key(*in.session.users, key->second);
  if (!session) return fill(t::kChannelConnecting, configured);
  const std::string there = bot::channel_path(*in.session.channels, in.session.users->at(*session).channel);
  if (there == f.current_path && there == configured) return fill(t::kChannelThisConversation, configured);
  if (there == configured) return fill(t::kChannelPlain, configured);
  return fill(t::kChannelAway, configured, there);
}

std::string version_part(const Input& in) {
  std::string out = fill(t::kVersion, in.version);
  const std::string notes = release_notes(in.changelog, in.version);
  // kVersion ends without a line break, so one of these two texts must follow to finish the line.
  out += notes.empty() ? std::string(t::kNoReleaseNotes) : fill(t::kReleaseNotes, notes);
  out += fill(t::kOlderVersions, changelog_address());
  return out;
}

// Tells the model what it really does on this server, so settings are checked against rights and
// has_host before a duty is described as working.
std::string facts_block(const Input& in, const Facts& f) {
  const auto& s = *in.settings;
  const auto& a = s.auto_;
  std::vector<std::string> entries;
  for (const auto& path : in.channels) entries.push_back(channel_entry(in, f, path));
  std::string out = fill(t::kFactsSelf, f.current_path, in.channels.size(), join(entries, ", "));
  out += f.may_move_ai ? t::kMayMoveAi : t::kMayNotMoveAi;
  out += t::kDutiesHeading;

  // Three outcomes: off, on and working, or on without effect. The last one is also chosen when
  // there is no host, whatever the rights are.
  if (!a.doorman)
    out += fill(t::kDoorman, "OFF", ".");
  else if (in.has_host && f.rights.has(Right::admit))
    out += fill(t::kDoorman, "ON",
                fill(t::kDoormanOn, rank_name(a.doorman_role), blank(a.doorman_greeting) ? "" : t::kDoormanGreeting,
                     a.doorman_raid));
  else
    out += fill(t::kDoorman, "ON", t::kDoormanNoRight);

  // Without a host the spam guard and the reports read as OFF even when the setting is on, unlike
  // the doorman and AFK duties. The kick and ban rights only change the wording of what follows a
  // warning.
  if (a.spam && in.has_host)
    out += fill(t::kSpam, "ON",
                fill(t::kSpamOn, f.rights.has(Right::kick) ? t::kSpamKick : t::kSpamTell,
                     f.rights.has(Right::ban) ? t::kSpamBan : ""));
  else
    out += fill(t::kSpam, "OFF", ".");

  out += a.reports && in.has_host ? fill(t::kReports, "ON", t::kReportsOn) : fill(t::kReports, "OFF", ".");

  if (!a.afk)
    out += fill(t::kAfk, "OFF", ".");
  else if (in.has_host && f.rights.has(Right::move))
    out += fill(t::kAfk, "ON", fill(t::kAfkOn, a.afk_minutes, a.afk_channel));
  else
    out += fill(t::kAfk, "ON", t::kAfkNoRight);

  // Any mode other than "daily" or "session" reads as OFF.
  const std::string_view mode = s.report.mode == "daily"     ? "daily"
                                : s.report.mode == "session" ? "after each evening"
                                                             : "OFF";
  out += fill(t::kAutoReport, mode);
  out += fill(t::kRightsTicked, s.rights.empty() ? std::string(t::kNoRightsTicked) : join(s.rights, ", "));
  const std::string_view rank = rank_name(in.asker.role);
  out += fill(t::kAskerRank, rank, f.may_manage ? t::kAskerManages : "");
  // may_manage comes from the tools of this asker, so this explanation and the "may manage" words
  // in the line before never appear together.
  if (!f.may_manage) out += fill(t::kNotAdministering, rank);
  out += version_part(in);
  return out;
}

// Called only when the asker is in the AI's own channel, since it quotes that channel's chat.
std::string chat_block(const Input& in) {
  const ai::AiMemory& m = *in.memory;
  const std::uint64_t now = in.now;
  std::string out;
  const auto presence = m.presence.find(in.asker.identity_key);
  // Somebody without a presence record, or without a missed_from time, falls into the other branch
  // and is described as having been there the whole time.
  if (presence != m.presence.end() && presence->second.present && presence->second.missed_from) {
    const std::uint64_t from = *presence->second.missed_from;
    const std::uint64_t until = presence->second.arrived;
    out += fill(t::kMissed, memory::age(from, now), memory::age(until, now), memory::age(m.start, now));
    std::vector<std::string> missed;
    // The start is included and the end is not: with from 2000 and until 2600, a line at 2000 was
    // missed and one at 2600 was seen. Lines already dropped from memory cannot be listed.
    for (const auto& line : m.lines)
      if (line.at >= from && line.at < until) missed.push_back(memory::render_line(line, now));
    if (!missed.empty()) out += fill(t::kMissedLines, join(missed, "\n"));
  } else {
    out += fill(t::kWholeTime, memory::age(m.start, now));
  }
  if (!m.lines.empty()) {
    std::vector<std::string> recent;
    // Shows at most the newest 40 lines; with 55 in memory, 15 are skipped. Missed lines can
    // appear here a second time.
    const std::size_t skip = m.lines.size() > 40 ? m.lines.size() - 40 : 0;
    for (std::size_t i = skip; i < m.lines.size(); ++i) recent.push_back(memory::render_line(m.lines[i], now));
    out += fill(t::kRecentChat, join(recent, "\n"));
  }
  return out;
}

// Drops the heading and blank lines, trims the rest and limits the result to 2500 characters. A
// section with only a heading has no line break, so the loop never starts and the result is empty.
std::string trimmed_lines(std::string_view section) {
  std::vector<std::string> kept;
  std::size_t pos = section.find('\n');  // the heading goes
  // At the top of each round pos is the line break before the next line, or npos after the last
  // one.
  while (pos != std::string_view::npos && pos < section.size()) {
    ++pos;
    std::size_t end = section.find('\n', pos);
    std::string_view line = section.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) kept.emplace_back(line);
    pos = end;
  }
  return truncate_chars(join(kept, "\n"), 2500);
}

}  // namespace

// The view points into the session and owns nothing, so it must not outlive it. own_channel stays
// empty when the AI has no entry yet or its channel is 0.
SessionView view_of(const e2e::Session& session) {
  SessionView v{&session.users(), &session.channels(), std::nullopt};
  auto self = session.users().find(session.own_session());
  if (session.own_session() != 0 && self != session.users().end() && self->second.channel != 0)
    v.own_channel = self->second.channel;
  return v;
}

// Any other number, custom roles included, reads as "Player".
std::string_view rank_name(std::uint32_t rank) {
  switch (rank) {
    case 0: return "Spectator";
    case 2: return "Game Master";
    case 3: return "Final Boss";
    default: return "Player";
  }
}

// Returns the notes for exactly this version, or an empty string. The closing bracket belongs to
// the match, so "1.4.0" does not find "[1.4.0-rc1]".
std::string release_notes(std::string_view changelog, std::string_view version) {
  const std::string heading = "## [" + std::string(version) + "]";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t next = changelog.find("\n## [", pos);
    std::string_view piece = changelog.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // Every piece after the first had its "## [" taken off by the split.
    std::string whole = pos == 0 ? std::string(piece) : "## [" + std::string(piece);
    if (whole.starts_with(heading)) return trimmed_lines(whole);
    if (next == std::string_view::npos) return {};
    // Skips the five characters of the separator: the line break, two number signs, a space and
    // the bracket.
    pos = next + 5;
  }
}

std::string product_facts(std::string_view key_exchange) {
  std::string out(t::kFactsHeading);
  // A name such as X25519MLKEM768 gets the hybrid remark, plain X25519 does not.
  const bool hybrid = key_exchange.find("MLKEM") != std::string_view::npos;
  for (std::string line : {std::string(t::kFactProduct), std::string(t::kFactIdentity),
                           fill(t::kFactConnection, key_exchange, hybrid ? t::kFactHybrid : ""),
                           std::string(t::kFactEncryption), std::string(t::kFactImages), std::string(t::kFactHistory),
                           std::string(t::kFactFeatures), std::string(t::kFactManaging), std::string(t::kFactAi),
                           std::string(t::kFactUnknown)}) {
    out += '\n';
    out += line;
  }
  return out;
}

// The parts without a line break at their end rely on what is added after them, so moving a part
// can glue two texts together.
Built build(const Input& in) {
  const auto& s = *in.settings;
  Facts f;
  f.own_channel = in.session.own_channel.value_or(0);
  // While the AI is in no channel, the path from the input stands in for its current one.
  f.current_path = in.session.own_channel ? bot::channel_path(*in.session.channels, f.own_channel) : in.path;
  f.rights = proto::Rights{ai::rights_of(s.rights)};
  const bool shares = in.asker.channel == f.own_channel;

  Built out;
  out.tools = in.tools;
  // An AI-only tool brings its own sentence; any admin tool but ai_channels
  // means the AI manages for this asker.
  std::string ai_only;
  for (const auto& tool : in.tools) {
    const json::Value* name = tool.is_object() ? tool.find("name") : nullptr;
    const std::string_view text = name && name->is_string() ? std::string_view(name->as_string()) : "";
    // Tools found by find_ai_only_tool add their sentence and leave both flags alone, so being
    // able to use one does not make the prompt say that the asker may manage the server.
    if (const auto* only = ai::find_ai_only_tool(text))
      ai_only += only->prompt;
    else
      (text == "ai_channels" ? f.may_move_ai : f.may_manage) = true;
  }

  std::vector<std::string> people;
  for (const auto& [id, user] : *in.session.users)
    if (user.channel == f.own_channel) people.push_back(user.display_name);

  std::string& p = out.system;
  p += fill(t::kOpening, s.name, in.path);
  p += facts_block(in, f);
  p += t::kAbilities;
  p += f.may_manage ? t::kManages : t::kDoesNotManage;
  p += ai_only;
  p += t::kStyle;
  // The web text needs both the setting and the anthropic provider; otherwise the model is not
  // told that it can search.
  if (s.web_search && s.kind == server::records::ProviderKind::anthropic) p += t::kWeb;
  // Filled with just the verdict, to let questions_left work out the number for the prompt.
  bot::Admission admission;
  admission.verdict = in.verdict;
  p += fill(t::kAnswering, in.asker.display_name, rank_name(in.asker.role), admission.questions_left(),
            join(people, ", "));
  // An asker outside the AI's channel gets kNotShared in place of the chat, so the lines never
  // reach the model for that question.
  p += shares ? chat_block(in) : std::string(t::kNotShared);
  p += '\n';
  p += product_facts(in.key_exchange);
  p += '\n';
  if (!blank(s.instructions)) p += fill(t::kHouseRules, trim_white_space(s.instructions));

  const bot::Question& q = *in.question;
  const bool picture = q.picture != nullptr;
  // question_text goes to the model, so it is filled in even for a lone picture or an empty
  // message.
  if (!q.text.empty())
    out.question_text = q.text;
  else if (picture)
    out.question_text = fill(t::kPictureOnly, bot::english(s) ? "English" : "Dutch");
  else
    out.question_text = t::kEmptyQuestion;
  // The short form marks a picture with "[picture]" and leaves out the long instruction that
  // question_text holds for a picture without words.
  if (picture)
    out.question_line = blank(q.text) ? "[picture]" : "[picture] " + q.text;
  else
    out.question_line = out.question_text;

  // Somebody who has not asked before has no entry, and earlier stays empty. find is used so that
  // looking does not create one.
  const auto conversation = in.memory->conversations.find(in.asker.identity_key);
  if (conversation != in.memory->conversations.end())
    out.earlier = bot::history_turns(conversation->second, in.now);
  return out;
}

std::string_view changelog_address() { return KORVAN_CHANGELOG_URL; }

// extern is needed here: a const at namespace scope would otherwise have internal linkage and need
// its own value in this file.
extern const std::string_view kChangelog;
std::string_view embedded_changelog() { return kChangelog; }

}  // namespace korvan::prompt
