/*
 * Carries a question addressed to the AI through to a reply on the answer queue. take_question
 * resolves the sender and passes to handle_question, which admits the question and gathers what
 * the answer needs into an AnswerJob while session and memory are at hand. answer_task then works
 * from that job and the shared context alone, so a slow service or picture download doesn't hold
 * up the connection. A dropped question gets no reply; refusals, failures and answers all return
 * through the same queue.
 */
#include "ai/bot/asking.hpp"

#include <spdlog/spdlog.h>

#include "korvan/crypto/blob.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/image/image.hpp"
#include "korvan/net/http.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/core/version.hpp"

namespace korvan::bot {
namespace {

constexpr std::uint32_t kAnswerTokens = 2000;
constexpr std::uint32_t kWebUses = 5;
// One answer carries out this many actions, as many as it has rounds.
constexpr int kMaxToolCalls = provider::kMaxExchanges;
constexpr std::string_view kTooManyActions = "Refused: too many actions for one answer. Nothing was done.";

// Private, so that a refusal goes to the asker and not to the channel. Its memory entry is not
// filled in.
ai::AiReply notice_for(const Question& q, std::string text) {
  ai::AiReply r;
  r.text = std::move(text);
  r.session = q.session;
  r.private_ = true;
  return r;
}

// The picture an answer points at, ready to send; the failure's text otherwise.
expected<ai::ReplyPicture, std::string> fetch_picture(const std::string& address, const http::Seams& seams) {
  // Blocks while downloading, so it belongs on a worker. Each picture gets a fresh random id and
  // key, and is sealed here, leaving the connection only ready bytes to send. The 32 key bytes
  // match the length given to the key view.
  auto got = http::fetch(address, seams);
  if (!got) return unexpected(got.error().text());
  auto chat = image::prepare_chat_image(*got);
  if (!chat) return unexpected(chat.error().text());
  ai::ReplyPicture pic;
  pic.blob_id = crypto::random_bytes(16);
  pic.blob_key = crypto::random_bytes(32);
  auto sealed = crypto::seal_blob(crypto::BlobKeyView(pic.blob_key.data(), 32), *chat);
  if (!sealed) return unexpected(sealed.error().text());
  pic.sealed = std::move(*sealed);
  pic.address = address;
  return pic;
}

}  // namespace

void take_question(const std::shared_ptr<ai::AiContext>& context, const e2e::Session& session,
                   const ai::AiMemory& memory, const std::string& path, const QuestionKey& key, std::string text,
                   SharedPicture picture, const ai::AnswerQueue& answers) {
  // The sender's key is looked up in the session as it is now. If no session matches, for instance
  // because the sender has left, the question ends here without a reply.
  auto who = session_of_key(session, key.sender);
  if (!who) return;
  handle_question(context, session, memory, path, Question{std::move(text), std::move(picture), *who, key.is_private},
                  answers);
}

void handle_question(const std::shared_ptr<ai::AiContext>& context, const e2e::Session& session,
                     const ai::AiMemory& memory, const std::string& path, const Question& question,
                     const ai::AnswerQueue& answers) {
  ai::AiContext& ctx = *context;
  auto admission = admit(ctx, session, question);
  if (admission.outcome == Admission::Outcome::Dropped) return;
  if (admission.outcome == Admission::Outcome::Refused) {
    answers->push(notice_for(question, admission.refusal));
    return;
  }
  spdlog::info("AI asked session={} private={} image={}", question.session, question.is_private,
               question.picture != nullptr);
  const std::uint64_t now = ctx.clock->unix_seconds();
  prompt::Input in;
  in.settings = &ctx.settings;
  {
    // Channels and keys are copied in separate scopes, so the two locks are never held together
    // and neither is held while the prompt is built.
    std::lock_guard lock(ctx.channel_lock);
    in.channels = ctx.channels;
  }
  {
    std::lock_guard lock(ctx.key_lock);
    in.keys = ctx.keys;
  }
  in.has_host = ctx.host != nullptr;
  in.path = path;
  in.session = prompt::view_of(session);
  in.memory = &memory;
  in.asker = admission.asker;
  in.verdict = admission.verdict;
  in.question = &question;
  // Without a host there is no person, and offered_tools gets a null pointer.
  const auto person =
      ctx.host ? ctx.host->person(question.session, admission.asker.identity_key) : std::optional<ai::Person>();
  in.tools = ai::offered_tools(ctx, person ? &*person : nullptr);
  std::vector<ai::ReportCandidate> candidates;
  // Collected now because the session and memory are not handed to the worker; the list travels in
  // the job for the tool calls.
  if (ai::offers_reports(ctx)) candidates = ai::report_candidates(session, memory, now);
  in.version = server::kVersion;
  in.changelog = prompt::embedded_changelog();
  in.key_exchange = tls::key_exchange_group();
  in.now = now;

  AnswerJob job;
  job.context = context;
  job.answers = answers;
  // The input only points at the settings, the memory and the question, so it must not outlive
  // this call. The built prompt is what crosses to the worker.
  job.prompt = prompt::build(in);
  job.picture = question.picture;
  job.candidates = std::move(candidates);
  job.asker = {question.session, admission.asker.identity_key, admission.asker.display_name};
  job.asked_privately = question.is_private;
  ctx.asking->submit([job = std::move(job)]() mutable -> provider::AskPool::Answer {
    answer_task(std::move(job));
    return std::string();
  });
}

void answer_task(AnswerJob job) {
  ai::AiContext& ctx = *job.context;
  const auto& s = ctx.settings;
  provider::Question q;
  q.system = job.prompt.system;
  q.messages = job.prompt.earlier;
  // The question goes last, after the earlier messages, and is the only one given this job's
  // picture.
  q.messages.push_back({job.prompt.question_text, "user", job.picture});
  q.max_tokens = kAnswerTokens;
  q.web_uses = s.web_search ? kWebUses : 0;
  q.tools = job.prompt.tools;
  // The flag starts false and is read again after the service has answered, so a tool run in
  // between can influence whether the answer is private.
  ai::ToolCallContext call{job.context, job.asker, std::move(job.candidates),
                           std::make_shared<std::atomic<bool>>(false), job.prompt.question_text};
  int calls = 0;
  const auto runner = [&call, &calls](const std::string& name, const json::Value& input) {
    // The counter rises before the test, so exactly kMaxToolCalls calls run and the next gets the
    // refusal. The refusal is returned as the tool's result, which lets the exchange go on to a
    // written answer.
    if (++calls > kMaxToolCalls) return std::string(kTooManyActions);
    return ai::run_tool(call, name, input);
  };
  auto answer = provider::ask(s.kind, s.url, s.model, ctx.api_key, q, runner, ctx.service_seams);
  ai::AiReply reply;
  reply.session = job.asker.session;
  // Private is the starting point, so both failure replies below reach only the asker. Only a
  // routed answer can change it.
  reply.private_ = true;
  if (!answer) {
    const bool en = english(s);
    // The service is asked even with an empty key; the key is looked at only after a failure, to
    // choose between the two texts.
    if (!ctx.api_key.empty()) {
      spdlog::warn("AI service failed error={}", answer.error().text());
      reply.text = service_failed_text(en);
    } else {
      spdlog::warn("AI has no API key; set it in the Boss Room (AI) error={}", answer.error().text());
      reply.text = no_key_text(en);
    }
    job.answers->push(std::move(reply));
    return;
  }
  auto route = route_answer(chat_safe(*answer), job.asked_privately, call.answer_private->load());
  // Empty text alone is no failure: an answer may consist of just a picture.
  if (route.text.empty() && !route.picture_address) {
    // Nothing of it can go out: the asker hears so, and keeps the question.
    spdlog::warn("AI answer held nothing to send");
    ctx.quotas.give_back(identity::fingerprint(identity::KeyView(job.asker.identity_key.data(), 32)),
                         ctx.clock->unix_seconds());
    reply.text = service_failed_text(english(s));
    job.answers->push(std::move(reply));
    return;
  }
  reply.text = std::move(route.text);
  reply.private_ = route.is_private;
  if (route.picture_address) {
    // A picture that can't be fetched doesn't cost the asker the answer. With the text "A cat",
    // the reply becomes "A cat" followed by the picture's address on a new line.
    auto pic = fetch_picture(*route.picture_address, ctx.service_seams.http);
    if (pic) {
      reply.picture = std::move(*pic);
    } else {
      spdlog::info("AI image not fetched error={}", pic.error());
      reply.text += "\n" + *route.picture_address;
    }
  }
  spdlog::info("AI answered session={} private={} image={}", reply.session, reply.private_, reply.picture.has_value());
  // Only a delivered answer records the question for the memory; the refusal and failure paths
  // above leave this unset.
  reply.memory = ai::MemoryEntry{job.asker.identity_key, job.prompt.question_line};
  job.answers->push(std::move(reply));
}

}  // namespace korvan::bot
