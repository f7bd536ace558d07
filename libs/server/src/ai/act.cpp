/*
 * Runs tool calls of the AI as server commands in the name of the person who asked. run_action
 * looks the person up, checks rights and rank, builds the command and either runs it or parks it
 * until that person says yes. answer_confirmation takes the parked action with the next message,
 * repeats the checks and runs it; both paths end in run_as_asker. run_own is the separate path
 * without an asker and has narrower limits. PendingActions is the only state kept here between
 * messages and guards itself with a mutex.
 */
#include "korvan/server/ai/act.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "korvan/base/unicode.hpp"
#include "korvan/server/admin/tools.hpp"
#include "korvan/server/core/ai_rights.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/mcp/mcp.hpp"

namespace korvan::act {
namespace {

using proto::Right;
using K = ToolNeed::Kind;
// The enum value is the position of the bit, so each Right has to stay below 64. The shift is done
// on 64 bits because a plain int would be too narrow for the higher positions.
constexpr std::uint64_t bit(Right r) { return std::uint64_t{1} << static_cast<unsigned>(r); }
// Used in two directions: meets accepts one of these as proof of a moderator, and run_own refuses
// targets who hold one. Adding a right here widens both.
constexpr std::uint64_t kModeration = bit(Right::move) | bit(Right::kick) | bit(Right::ban) | bit(Right::admit) |
                                      bit(Right::give_rank);

// True only for the bit itself; administer does not stand in for other rights here, so callers
// that want that test it separately.
bool has(std::uint64_t rights, Right r) { return rights & bit(r); }

// A JSON number that is a whole non-negative value.
std::optional<std::uint64_t> whole(const json::Value* v) {
  // Missing, negative, fractional and textual values all give nullopt, so a caller cannot tell
  // them apart. Both integer kinds are read because of_type lets both through.
  if (!v) return std::nullopt;
  if (v->kind() == json::Value::Kind::u64) return v->as_u64();
  if (v->kind() == json::Value::Kind::i64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
  return std::nullopt;
}

// Allows a lookup in arguments that may not be an object, and gives null for those just as for a
// missing key.
const json::Value* member(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

// A row with ai = false, like report_problem, is treated exactly like an unknown name, so the AI
// cannot run it by guessing what it is called.
const admin::Tool* offered_row(std::string_view tool) {
  const auto* row = admin::find_tool(tool);
  return row && row->ai ? row : nullptr;
}

// Uses the same idea of "given" as tool_command, where null is absent. An empty text does count as
// a change, so it asks for a yes.
bool ai_channels_changes(const json::Value& args) {
  auto set = [&](std::string_view k) {
    const auto* v = member(args, k);
    return v && !v->is_null();
  };
  return set("add") || set("remove");
}

// Addresses stay on the server, wherever the answer carries them.
void drop_addresses(json::Value& v) {
  // Goes through objects and lists at each depth, so an address inside a list of bans is removed
  // as well. Erasing comes before descending, which keeps the loop off members that are about to
  // go.
  if (v.is_object()) {
    auto& o = v.as_object();
    std::erase_if(o, [](const json::Member& m) { return m.key == "ip"; });
    for (auto& m : o) drop_addresses(m.value);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) drop_addresses(e);
  }
}

std::string_view say(bool dutch, std::string_view nl, std::string_view en) { return dutch ? nl : en; }

// An unknown session also gives false; check_allowed finds out right after, through rank_of, that
// nobody is there.
bool is_ai_session(const ai::AiHost& host, std::uint32_t session) {
  for (const auto& p : host.people())
    if (p.session == session) return p.bot;
  return false;
}

}  // namespace

ToolNeed required_right(std::string_view tool) {
  const auto* row = admin::find_tool(tool);
  return row ? row->need : ToolNeed{};
}

// Asker and AI both have to qualify, except for AiChannels, which looks at the asker alone. With
// need move, an asker who has move gets nothing done while the AI only has kick.
bool meets(const ToolNeed& need, std::uint64_t asker, std::uint64_t ai) {
  const bool admin = has(asker, Right::administer);
  switch (need.kind) {
    case K::AnyModeration: return ((asker & kModeration) || admin) && (ai & kModeration);
    case K::Right: return has(asker, need.right) && has(ai, need.right);
    case K::BothRights:
      return has(asker, need.right) && has(asker, need.second) && has(ai, need.right) && has(ai, need.second);
    case K::ChannelAdmin: return admin && has(ai, Right::temp_channels);
    case K::Admin: return admin && (ai & kModeration);
    case K::AiChannels: return admin;
  }
  // Reached only for a kind without a case above, which is refused.
  return false;
}

std::uint64_t rights_word(const server::records::AiSettings& settings) { return ai::rights_of(settings.rights); }

// False for ai_channels too, whose need for a yes depends on the arguments and is settled in
// run_action.
bool needs_yes(std::string_view tool) {
  const auto* row = admin::find_tool(tool);
  return row && row->yes;
}

std::string_view rank_name(std::uint32_t rank) {
  static constexpr std::array<std::string_view, 4> names = {"Spectator", "Player", "Game Master", "Final Boss"};
  return rank < names.size() ? names[rank] : "?";
}

// The reply must open with a word of consent and hold nothing but polite words after it. "Ja,
// graag!" splits into ja and graag and counts; "yes but later" does not, because but is in neither
// list.
bool is_yes(std::string_view reply) {
  auto lowered = text::lower(reply);
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has no specified content, so it is emptied before the next word is
    // collected.
    word.clear();
  };
  for (auto& w : text::collapse_whitespace(lowered)) {
    for (char c : w) {
      // Splits "ja,graag" without a space into two words. Other signs stay attached, so "ok?"
      // matches nothing and is no yes.
      if (c == '!' || c == ',' || c == '.')
        flush();
      else
        word += c;
    }
    flush();
  }
  // The array size is part of the type: one more word needs a higher count, or the code does not
  // compile.
  static const std::array<std::string_view, 15> yes = {"j",   "y",    "ja",   "ok",    "si",      "yes",     "oke",
                                                       "s\xc3\xad", "oui", "sim", "ok\xc3\xa9", "okay", "prima",
                                                       "confirm", "bevestig"};
  static const std::array<std::string_view, 12> polite = {"go",    "je",    "doe",    "maar",   "hoor",   "dank",
                                                          "graag", "prima", "merci", "please", "thanks", "bedankt"};
  // For a reply of one word the range is empty and all_of gives true, which is how a bare "ja"
  // passes.
  auto polite_rest = [&](std::size_t from) {
    return std::all_of(words.begin() + static_cast<long>(from), words.end(),
                       [&](auto& w) { return std::find(polite.begin(), polite.end(), w) != polite.end(); });
  };
  // Must come before the uses of words[0] below.
  if (words.empty()) return false;
  // On its own "doe" is no consent, only "doe maar" is, so it is handled apart from the list.
  if (words[0] == "doe") return words.size() >= 2 && words[1] == "maar" && polite_rest(2);
  if (std::find(yes.begin(), yes.end(), words[0]) == yes.end()) return false;
  return polite_rest(1);
}

// Returns the reason for a refusal, or nullopt when the call may go ahead. Called when the tool is
// requested and again when the yes arrives.
std::optional<std::string> check_allowed(std::string_view tool, const json::Value& args, const ai::Person& asker,
                                         std::uint64_t ai_rights, const ai::AiHost& host) {
  if (!meets(required_right(tool), asker.rights, ai_rights))
    return fmt::format(
        "{} may not do this through the AI (rank {}; the AI only does what is ticked under its rights, and only for "
        "someone who has that right too)",
        asker.name, rank_name(asker.rank));
  const bool admin = has(asker.rights, Right::administer);

  if (auto target = whole(member(args, "session"))) {
    // Checked before the cast, which would otherwise wrap: 4294967298 would turn into session 2,
    // someone else.
    if (*target > 0xFFFFFFFFu) return "unknown session";
    const auto session = static_cast<std::uint32_t>(*target);
    if (is_ai_session(host, session)) {
      if (tool == "move_user")
        return "that is the AI itself; it is never moved out of its channels. It can sit in several channels at "
               "once: to have it also in that channel, use ai_channels with add (the channel path; needs the "
               "administer right and a yes), and say so";
      return "not on the AI itself";
    }
    auto rank = host.rank_of(session);
    if (!rank) return "that person is not connected";
    // Decides on the rank check: the first two tools skip it, the next four skip it only for the
    // asker's own session, and the rest are refused on oneself.
    const bool self = session == asker.session;
    bool check_rank = true;
    if (tool == "give_medal" || tool == "list_medals")
      check_rank = false;
    else if (tool == "take_medal" || tool == "set_seat" || tool == "move_user" || tool == "set_priority_speaker")
      check_rank = !self;
    else if (self)
      return "not on the person asking";
    // Equal rank is refused too, so an asker of rank 2 reaches ranks 0 and 1. The owner is out of
    // reach whatever the rank.
    if (check_rank && (rank->rank >= asker.rank || rank->owner))
      return fmt::format("not against someone of the same or a higher rank ({})", rank_name(rank->rank));
  }

  // The rank sits under another key per tool. Without administer only 0 and 1 can be given; with
  // it up to 3, but not above the asker's own, so an administrator of rank 2 can give 2 and not 3.
  const char* rank_key = tool == "set_rank" || tool == "admit_user" ? "role" : tool == "create_invite" ? "rank" : nullptr;
  if (rank_key)
    if (auto r = whole(member(args, rank_key)); r && !((admin || *r < 2) && *r <= 3 && *r <= asker.rank))
      return fmt::format("cannot give the rank {} (rank {})", *r, rank_name(asker.rank));

  // A role handed out through the AI follows the rule a client's own request
  // meets: no rights beyond the asker's own.
  if (tool == "set_custom_role" && !admin)
    if (auto role = whole(member(args, "role")); role && *role <= 0xFFFFFFFFu)
      if (auto rights = host.role_rights(static_cast<std::uint32_t>(*role)); rights && (*rights & ~asker.rights))
        return "cannot give a role with rights that the person asking lacks";
  return std::nullopt;
}

std::vector<json::Value> offered_tools(const ai::Person& asker, std::uint64_t ai_rights) {
  std::vector<json::Value> out;
  for (const auto& t : admin::tools()) {
    // The same need that check_allowed tests first. Being offered is no permission yet, since the
    // rules on target and rank depend on the arguments.
    if (t.ai && meets(t.need, asker.rights, ai_rights)) out.push_back(tool_definition(t));
  }
  return out;
}

json::Value tool_definition(const admin::Tool& tool) {
  json::Value def = json::Value::object();
  def.set("name", std::string(tool.name));
  def.set("description", std::string(tool.description) + std::string(tool.suffix));
  def.set("input_schema", mcp::input_schema(tool.params));
  return def;
}

// The caller must hold the mutex. There is no timer; old entries go when park, take or waiting is
// called.
void PendingActions::forget_old(std::uint64_t now) {
  // Adds to the parked time instead of subtracting from now, which would wrap when now is the
  // smaller one.
  std::erase_if(by_key_, [&](const auto& e) { return now > e.second.parked + kForgetAfter; });
}

void PendingActions::park(const Bytes& key, PendingAction action) {
  std::lock_guard lock(m_);
  // Has to read the time before the move in the next step.
  forget_old(action.parked);
  // One action per key: a newer proposal replaces the one before it, so a yes applies to the
  // latest.
  by_key_[key] = std::move(action);
}

// Taking also removes, so one yes can run an action only once.
std::optional<PendingAction> PendingActions::take(const Bytes& key, std::uint64_t now) {
  std::lock_guard lock(m_);
  forget_old(now);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  auto out = std::move(it->second);
  by_key_.erase(it);
  return out;
}

bool PendingActions::waiting(const Bytes& key, std::uint64_t now) {
  std::lock_guard lock(m_);
  forget_old(now);
  auto it = by_key_.find(key);
  // Leaves the entry in place. The bound matches answer_confirmation, where the moment of parking
  // plus kAnswerWithin is already too late.
  return it != by_key_.end() && now < it->second.parked + kAnswerWithin;
}

std::size_t PendingActions::size() {
  std::lock_guard lock(m_);
  return by_key_.size();
}

std::string for_actor(std::string_view ai_name, std::string_view asker_name) {
  return fmt::format("AI {} for {}", ai_name, asker_name);
}

std::string automatic_actor(std::string_view ai_name, std::string_view reason) {
  return fmt::format("AI {} (automatic: {})", ai_name, take_chars(reason, 160));
}

// Expects that the caller has done the checks. Failure is told in the text alone, and
// answer_confirmation recognises success by the opening "Done.", so that wording has to stay.
std::string run_as_asker(const ai::AiHost& host, std::string_view ai_name, const ai::Person& asker,
                         std::string_view tool, const json::Value& command, const json::Value& args) {
  const auto actor = for_actor(ai_name, asker.name);
  auto answer = host.run_command(actor, command);
  if (!answer) return fmt::format("Failed: {}. Nothing was done.", answer.error().text());
  spdlog::info("AI action done tool={} by={} args={}", tool, actor, json::compact(args));
  // Hands over the report text whole, without the cut at 6000 characters, and leaves before the
  // log line below.
  if (tool == "get_report") {
    const auto* text = answer->is_object() ? answer->find("text") : nullptr;
    return fmt::format("Done. Report (pass it on privately, keep the conclusions):\n{}",
                       text && text->is_string() ? text->as_string() : std::string());
  }
  log_tail::push("info", fmt::format("{}: {} {}", actor, tool, json::compact(args)));
  json::Value shown = std::move(*answer);
  drop_addresses(shown);
  return fmt::format("Done. Result: {}", take_chars(json::compact(shown), 6000));
}

std::string run_action(const ai::AiHost& host, PendingActions& pending, const Actor& ai, const Asker& asker,
                       std::string_view tool, const json::Value& args, std::uint64_t now, std::string_view message) {
  const auto* row = offered_row(tool);
  if (!row) return fmt::format("Unknown action {}. Nothing was done.", tool);
  // Looked up anew, so the checks use the rights of this moment and not those of an earlier
  // message.
  auto person = host.person(asker.session, asker.key);
  if (!person) return "The person asking is no longer connected. Nothing was done.";
  if (auto why = check_allowed(tool, args, *person, ai.ai_rights, host)) {
    spdlog::info("AI action refused tool={} args={} why={}", tool, json::compact(args), *why);
    return fmt::format("Refused: {}. Nothing was done; tell the person briefly why.", *why);
  }
  // Built before anything is parked, so wrong arguments are reported at once. The end of a ban
  // therefore counts from the request and not from the yes.
  auto command = admin::tool_command(*row, args, now);
  if (!command) return fmt::format("Invalid: {}. Nothing was done.", command.error().text());

  bool heavy = tool == "ai_channels" ? ai_channels_changes(args) : needs_yes(tool);
  if (heavy && tool == "ban_user")
    if (auto target = whole(member(args, "session")); target && *target <= 0xFFFFFFFFu)
      heavy = !host.kicked_recently(static_cast<std::uint32_t>(*target));
  if (!heavy) return run_as_asker(host, ai.ai_name, *person, tool, *command, args);

  // Parked even when the message is already a yes, so that case runs through answer_confirmation
  // and its checks as well.
  pending.park(asker.key, {std::move(*command), args, std::string(tool), asker.session, now});
  if (is_yes(message)) {
    auto reply = answer_confirmation(host, pending, ai, asker, message, now);
    return reply ? fmt::format("Done after their yes; tell them: {}", *reply) : "Nothing was done.";
  }
  // The 2 minutes are plain text; the limit applied is kAnswerWithin, so the two have to be
  // changed together.
  return fmt::format(
      "NOT DONE YET: this needs confirmation. Tell {} in one sentence exactly what will happen (who or what, and for "
      "how long) and ask them to answer yes (ja) within 2 minutes; any other answer cancels it.",
      person->name);
}

// Gives nullopt when the message answers nothing: no action was parked, or it expired and the
// message is no yes.
std::optional<std::string> answer_confirmation(const ai::AiHost& host, PendingActions& pending, const Actor& ai,
                                               const Asker& asker, std::string_view message, std::uint64_t now) {
  // Removes the action whatever the answer is, so an unrelated message cancels it.
  auto action = pending.take(asker.key, now);
  if (!action) return std::nullopt;
  const bool yes = is_yes(message);
  const bool dutch = ai.dutch;
  if (now >= action->parked + PendingActions::kAnswerWithin) {
    if (!yes) return std::nullopt;
    return std::string(say(dutch, "Te laat: dat voorstel is verlopen. Er is niets gedaan; vraag het opnieuw.",
                           "Too late: that request expired. Nothing was done; ask again."));
  }
  // The key may be connected in another session; a yes from there cancels too.
  if (!yes || asker.session != action->session)
    return std::string(say(dutch, "Geannuleerd: er is niets gedaan.", "Cancelled: nothing was done."));

  auto person = host.person(asker.session, asker.key);
  if (!person || !offered_row(action->tool)) return std::string(say(dutch, "Er is niets gedaan.", "Nothing was done."));
  // Rights, ranks and connections may have changed since the proposal, so the whole check is
  // repeated.
  if (auto why = check_allowed(action->tool, action->args, *person, ai.ai_rights, host))
    return fmt::format("{}: {}.", say(dutch, "Niet gedaan", "Not done"), *why);

  const auto actor = for_actor(ai.ai_name, person->name);
  auto announce = [&](std::string_view text) {
    json::Value cmd = json::Value::object();
    cmd.set("cmd", "announce");
    cmd.set("text", std::string(text));
    (void)host.run_command(actor, cmd);
  };
  // Announced beforehand, because afterwards the server is going down. can_restart is asked first,
  // so nobody reads about a restart that would be refused.
  if (action->tool == "restart_server") {
    json::Value status = json::Value::object();
    status.set("cmd", "status");
    auto answer = host.run_command(actor, status);
    const auto* can = answer && answer->is_object() ? answer->find("can_restart") : nullptr;
    if (can && can->is_bool() && can->as_bool())
      announce(say(dutch, "De server herstart nu en is over een paar seconden terug.",
                   "The server is restarting now and will be back in a few seconds."));
  }
  auto done = run_as_asker(host, ai.ai_name, *person, action->tool, action->command, action->args);
  const bool ok = done.starts_with("Done.");
  // Here the message follows the request, so a refused update is not announced.
  if (ok && action->tool == "update_now")
    announce(say(dutch, "De server wordt nu bijgewerkt en is over ongeveer een minuut terug.",
                 "The server is updating now and will be back in about a minute."));
  if (ok) return std::string(say(dutch, "Gedaan.", "Done."));
  return fmt::format("{}: {}", say(dutch, "Niet gelukt", "Did not work"), done);
}

expected<json::Value, server::Error> run_own(const ai::AiHost& host, std::string_view ai_name,
                                             std::uint64_t ai_rights, const Asker& target, std::string_view tool,
                                             const json::Value& args, std::string_view reason) {
  const auto* row = offered_row(tool);
  if (!row) return unexpected(server::Error::refused(fmt::format("unknown action {}", tool)));
  const auto need = required_right(tool);
  // Only tools that need one single right qualify, and the AI must hold it; there is no asker
  // whose rights could count.
  if (need.kind != K::Right || !has(ai_rights, need.right))
    return unexpected(server::Error::refused(fmt::format("{} is not ticked under the rights of the AI", tool)));
  auto person = host.person(target.session, target.key);
  auto rank = host.rank_of(target.session);
  // Leaves ranks 0 and 1 without moderation rights as possible targets.
  if (!person || !rank || person->rank > 1 || rank->owner || (person->rights & (kModeration | bit(Right::administer))))
    return unexpected(server::Error::refused("not against moderators, the owner or someone who left"));
  json::Value with_session = args.is_object() ? args : json::Value::object();
  // Overwrites a session given in the arguments, so the command hits the person who was checked
  // above.
  with_session.set("session", target.session);
  auto command = admin::tool_command(*row, with_session);
  if (!command) return unexpected(server::Error::refused(command.error().text()));
  const auto actor = automatic_actor(ai_name, reason);
  auto answer = host.run_command(actor, *command);
  if (!answer) return unexpected(server::Error::refused(answer.error().text()));
  spdlog::info("AI acted on its own tool={} by={} reason={}", tool, actor, reason);
  log_tail::push("info", fmt::format("{}: {} {}", actor, tool, json::compact(with_session)));
  return std::move(*answer);
}

}  // namespace korvan::act
