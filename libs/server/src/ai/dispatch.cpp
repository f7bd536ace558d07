// Where the AI's connection meets the steward: the tools offered for an
// asker, each tool call, a yes to a parked action and spam.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/server/ai/act.hpp"
#include "korvan/server/ai/hooks.hpp"
#include "korvan/server/ai/memory.hpp"
#include "korvan/server/ai/report.hpp"
#include "korvan/server/ai/spam.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/server/ai/steward.hpp"
#include "korvan/server/records/commands.hpp"
#include "prompt_templates.hpp"

namespace korvan::ai {
namespace {

// spam_guard spares a person who holds even one of these bits.
constexpr std::uint64_t kModeration = 0x11F00;  // move, kick, ban, admit, give_rank, administer
// Seconds, so 15 minutes: how far back a report looks at a person's lines and at their last spam
// warning.
constexpr std::uint64_t kRecent = 900;

std::uint64_t now_s(const AiContext& c) { return (c.clock ? c.clock : system_clock())->unix_seconds(); }

::korvan::act::Actor actor_of(const AiContext& c) {
  // The last field is set for each language but "en", the same test by which spam_guard chooses
  // Dutch.
  return {c.settings.name, ::korvan::act::rights_word(c.settings), c.settings.language != "en"};
}

// The result points into the session's user list, so use it before that list can change. Null when
// nobody there has the key.
const proto::UserState* by_key(const e2e::Session& session, ByteSpan key) {
  for (const auto& [id, u] : session.users())
    if (std::ranges::equal(u.identity_key, key)) return &u;
  return nullptr;
}

std::uint32_t own_channel(const e2e::Session& session) {
  auto it = session.users().find(session.own_session());
  return it == session.users().end() ? 0 : it->second.channel;
}

// One judgement of the AI service: short, no web, no tools.
::korvan::report::Ask asker_of(const AiContext& c) {
  // The context is captured by reference: the returned function may only be called while it lives.
  // run_report keeps to this by handing it straight to the check.
  return [&c](std::string_view system, std::string_view question) -> expected<std::string, server::Error> {
    provider::Question q;
    q.system = std::string(system);
    q.messages.push_back({std::string(question), "user", nullptr});
    q.max_tokens = 200;
    auto answer = provider::ask(c.settings.kind, c.settings.url, c.settings.model, c.api_key, q,
                                [](const std::string&, const json::Value&) { return std::string(); },
                                c.service_seams);
    if (!answer) return unexpected(answer.error());
    return *answer;
  };
}

std::string run_report(const ToolCallContext& call, const json::Value& input, std::uint64_t now) {
  return ::korvan::report::check_report(*call.context, {call.asker.session, call.asker.identity_key, call.asker.name},
                                        call.candidates, input, now, asker_of(*call.context));
}

using server::records::ReportUserArgs;
constexpr std::string_view kReportAbout[] = {"chat", "voice", "other"};
const admin::ToolParam kReportUser[] = {
    admin::key_of<&ReportUserArgs::name>("Name of the reported person, as in the people list"),
    [] {
      // The choices can only be set on a finished parameter, hence a small function called on the
      // spot inside the constant array.
      auto p = admin::key_of<&ReportUserArgs::about>("Where it happened");
      p.choices = kReportAbout;
      return p;
    }(),
    admin::key_of<&ReportUserArgs::what>("What the person asking says happened, in their words"),
};

// One row holds all there is to such a tool: its definition, when it is offered and what runs it.
// offered_tools and run_tool both read this table, so a new row is offered and run without changes
// there.
constexpr AiOnlyTool kAiOnlyTools[] = {
    {.tool = {.name = "report_user",
              .params = kReportUser,
              .description =
                  "Pass on a report about misbehaviour by someone in this channel (spam, insults, harassment, scams, "
                  "or something said in voice). Use it when the person asking reports someone, not for questions. "
                  "The server checks the report itself against what that person wrote in this channel and decides; "
                  "you never decide yourself. Tell the person asking in one sentence what came out."},
     .offered = offers_reports,
     .run = run_report,
     .prompt = prompt::templates::kReportSentence},
};

}  // namespace

std::span<const AiOnlyTool> ai_only_tools() { return kAiOnlyTools; }

// Finds a tool by name even when the context does not offer it; the caller has to test that
// itself, as run_tool does.
const AiOnlyTool* find_ai_only_tool(std::string_view name) {
  for (const auto& t : kAiOnlyTools)
    if (t.tool.name == name) return &t;
  return nullptr;
}

std::vector<json::Value> offered_tools(const AiContext& context, const Person* asker) {
  std::vector<json::Value> out;
  // Without a known asker there are no steward tools, while those of the table above can still be
  // offered.
  if (asker) out = ::korvan::act::offered_tools(*asker, ::korvan::act::rights_word(context.settings));
  for (const auto& t : kAiOnlyTools)
    if (t.offered(context)) out.push_back(::korvan::act::tool_definition(t.tool));
  return out;
}

// Wants the setting as well as a host.
bool offers_reports(const AiContext& context) { return context.settings.auto_.reports && context.host; }

std::vector<ReportCandidate> report_candidates(const e2e::Session& session, const AiMemory& memory,
                                               std::uint64_t now_s) {
  std::vector<ReportCandidate> out;
  const auto channel = own_channel(session);
  for (const auto& [id, u] : session.users()) {
    // Only people in the AI's own channel can be reported, never bots or the AI itself.
    if (u.bot || id == session.own_session() || u.channel != channel) continue;
    ReportCandidate c{u.display_name, u.identity_key, {}, id, false};
    // Someone with no record yet is still a candidate, just without lines or a spam mark.
    if (auto it = memory.persons.find(u.identity_key); it != memory.persons.end()) {
      for (const auto& m : it->second.messages)
        if (m.at + kRecent >= now_s) c.lines.push_back(m.text);
      const auto& last = it->second.last_warned;
      c.spam_flagged = last && *last + kRecent >= now_s;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Tools of the table run first, if offered; each other name goes to the steward's run_action with
// the asker's identity and the AI's own rights.
std::string run_tool(const ToolCallContext& call, const std::string& name, const json::Value& input) {
  const auto& c = *call.context;
  if (!c.host) return "Not available.";
  const auto now = now_s(c);
  // One the context does not offer is no tool of this answer.
  if (const auto* only = find_ai_only_tool(name); only && only->offered(c)) return only->run(call, input, now);
  // Raised before the action runs, so it is set whatever the action returns.
  if (name == "get_report") call.answer_private->store(true);
  return ::korvan::act::run_action(*c.host, *c.pending, actor_of(c), {call.asker.session, call.asker.identity_key}, name, input,
                         now, call.question);
}

// Returns true only for a yes to an action that is waiting for this sender; the caller then stops
// handling the message. With false it goes on and may treat the text as a question.
bool take_confirmation(const std::shared_ptr<AiContext>& context, const e2e::Session& session, ByteSpan key,
                       std::string_view text, const AnswerQueue& answers) {
  if (!context->host) return false;
  const Bytes sender(key.begin(), key.end());
  const auto now = now_s(*context);
  // Messages from people with nothing parked leave here, before the user list is searched.
  if (!context->pending->waiting(sender, now)) return false;
  const auto* user = by_key(session, key);
  if (!user) return false;
  const ::korvan::act::Asker asker{user->session, sender};
  if (::korvan::act::is_yes(text)) {
    // The action may take a while; the connection goes on meanwhile.
    (void)context->duties->submit([context, asker, message = std::string(text), now, answers] {
      if (auto reply = ::korvan::act::answer_confirmation(*context->host, *context->pending, actor_of(*context), asker,
                                                message, now))
        answers->push(AiReply{*reply, std::nullopt, std::nullopt, asker.session, true});
      return provider::AskPool::Answer(std::string());
    });
    return true;
  }
  // Anything but a yes is settled here at once. A reply goes out privately and the exchange is
  // remembered, yet the message still counts as not taken.
  if (auto reply = ::korvan::act::answer_confirmation(*context->host, *context->pending, actor_of(*context), asker, text, now))
    answers->push(AiReply{*reply, std::nullopt, MemoryEntry{sender, std::string(text)}, asker.session, true});
  return false;
}

void spam_guard(const std::shared_ptr<AiContext>& context, e2e::Session& session, AiMemory& memory, ByteSpan key,
                std::string_view name, SpamReason spam) {
  const auto reason = static_cast<unsigned>(spam);
  if (!context->host || reason > 4) return;
  const AiHost& host = *context->host;
  const auto* user = by_key(session, key);
  // The sender may have left or changed channel since writing; the AI acts only on people in its
  // own channel.
  if (!user || user->channel != own_channel(session)) return;
  const auto session_id = user->session;
  auto person = host.person(session_id, key);
  if (!person) return;
  auto rank = host.rank_of(session_id);
  // Spared are higher ranks, the owner, holders of moderation rights and anyone whose rank is not
  // known. In doubt nothing happens.
  if (person->rank > 1 || !rank || rank->owner || (person->rights & kModeration)) return;

  const auto now = now_s(*context);
  const auto ai_rights = ::korvan::act::rights_word(context->settings);
  // This both reads the last offence and records the new one, so it must run exactly once per spam
  // message. A second call would see the first as an earlier offence.
  const bool lately = ::korvan::bot::spam_offence(memory, key, now);
  const auto step = ::korvan::bot::spam_step(host.kicked_recently(session_id), lately, ai_rights);
  const auto english = ::korvan::steward::spam_reason_name(reason, false);
  const auto why = fmt::format("spam: {}", english);
  spdlog::info("AI spam guard session={} step={} reason={}", session_id, static_cast<int>(step), why);

  if (step != ::korvan::bot::SpamStep::warn) {
    // Key and name are views of the caller's data; the job runs later and needs copies.
    const ::korvan::steward::Target target{session_id, Bytes(key.begin(), key.end()), std::string(name)};
    // The moderators step becomes a plain alert, with no kick or ban asked for.
    const auto escalation = step == ::korvan::bot::SpamStep::ban    ? ::korvan::steward::Escalation::ban
                            : step == ::korvan::bot::SpamStep::kick ? ::korvan::steward::Escalation::kick
                                                          : ::korvan::steward::Escalation::alert;
    (void)context->duties->submit([context, target, escalation, why] {
      return provider::AskPool::Answer(::korvan::steward::alert_moderators(*context, target, escalation, why));
    });
    return;
  }
  const bool dutch = context->settings.language != "en";
  // The same bit spam_step tests, so the warning threatens a kick only when the AI holds the right
  // to it.
  const bool kicks = ai_rights & (std::uint64_t{1} << static_cast<unsigned>(proto::Right::kick));
  const auto local = ::korvan::steward::spam_reason_name(reason, dutch);
  const auto warning =
      dutch ? (kicks ? fmt::format("@{}: stop met spammen ({}). Nog een keer en je wordt gekickt.", name, local)
                     : fmt::format("@{}: stop met spammen ({}). Nog een keer en een beheerder kijkt mee.", name, local))
            : (kicks ? fmt::format("@{}: please stop spamming ({}). Once more and you will be kicked.", name, local)
                     : fmt::format("@{}: please stop spamming ({}). Once more and a moderator will look.", name, local));
  // The AI's memory gets the warning only if it was sent; the host's record below is made either
  // way.
  if (session.chat_text(warning)) ::korvan::memory::add_line(memory, now, fmt::format("{}: {}", context->settings.name, warning));
  json::Value detail = json::Value::object();
  detail.set("name", std::string(name));
  detail.set("reason", std::string(english));
  host.record(::korvan::act::automatic_actor(context->settings.name, why), "ai.warn", std::move(detail));
}

}  // namespace korvan::ai

namespace korvan::bot {

bool spam_offence(ai::AiMemory& memory, ByteSpan key, std::uint64_t now) {
  // Creates an empty record for a person seen for the first time.
  auto& record = memory.persons[Bytes(key.begin(), key.end())];
  // If the clock was set back, now - last_warned would wrap to a huge number; the first comparison
  // rules that out and counts it as no recent offence.
  const bool lately = record.last_warned && now >= *record.last_warned && now - *record.last_warned <= kOffenceWindow;
  // Set for each offence, so the window runs from the latest one.
  record.last_warned = now;
  return lately;
}

// A recent kick outweighs a recent offence. After a kick, an AI with the kick right but not the
// ban right kicks again; with neither it leaves the matter to moderators. A first offence gives a
// warning whatever the rights.
SpamStep spam_step(bool kicked_recently, bool offended_lately, std::uint64_t ai_rights) {
  auto holds = [&](proto::Right r) { return (ai_rights >> static_cast<unsigned>(r)) & 1; };
  if (kicked_recently)
    return holds(proto::Right::ban) ? SpamStep::ban : holds(proto::Right::kick) ? SpamStep::kick : SpamStep::moderators;
  if (offended_lately) return holds(proto::Right::kick) ? SpamStep::kick : SpamStep::moderators;
  return SpamStep::warn;
}

}  // namespace korvan::bot
