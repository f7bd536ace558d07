// The server's AI start from its saved settings, its stop, and what the
// administration asks of it.
#include "korvan/server/ai/apply.hpp"

#include "korvan/server/admin/execute.hpp"
#include "korvan/server/ai/host.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/server/core/ai_rights.hpp"
#include "korvan/server/core/state.hpp"

namespace korvan::ai {
namespace {

using server::Server;

// The whole set is replaced rather than merged, so a key left out of the new set stops counting as
// an AI key in the same step; show_off relies on this by passing an empty set.
void publish_keys(Server& s, const KeySet& keys) {
  s.bot_keys.with([&](std::set<Bytes>& held) { held = keys; });
}

void set_look(Server& s, std::string color, std::uint64_t rights) {
  s.update_config([&](server::Config& c) { set_role_look(c, std::move(color), rights); });
}

// The AI is off: no keys, no connections, no notices, no flags.
void show_off(Server& s) {
  publish_keys(s, {});
  s.ai().connected.with([](std::vector<std::string>& c) { c.clear(); });
  s.report_channel.with([](std::function<void(AiNotice)>& f) { f = nullptr; });
  mark_channels(s, false, {});
}

}  // namespace

// When running is false the given paths are ignored and an empty list is handed on, so a caller
// turning the AI off need not know which channels were marked.
void mark_channels(Server& s, bool running, const std::vector<std::string>& paths) {
  s.with_state([&](server::State& st) { state::mark_ai_channels(st, running ? paths : std::vector<std::string>{}); });
}

void stop(Server& s) {
  std::lock_guard start(s.ai_start);
  // The run is only moved out inside the callback and is destroyed after it returns, so its
  // teardown doesn't happen during access to the slot. With no run stored, old is null and the
  // reset does nothing.
  auto old = s.ai().run.with([](std::unique_ptr<AiRunning>& r) { return std::move(r); });
  old.reset();
  s.report_channel.with([](std::function<void(AiNotice)>& f) { f = nullptr; });
}

// Takes s.ai_start and passes on to the held variant. Code that already holds that lock must call
// apply_settings_held directly, as follow_channels does.
expected<void, server::Error> apply_settings(Server& s) {
  std::lock_guard start(s.ai_start);
  return apply_settings_held(s);
}

// The caller must hold s.ai_start. The old run ends before the settings are read, so two runs
// never overlap. An AI that is merely switched off, has no data folder or has no runtime yet is a
// success; only a failed start returns an error.
expected<void, server::Error> apply_settings_held(Server& s) {
  auto old = s.ai().run.with([](std::unique_ptr<AiRunning>& r) { return std::move(r); });
  old.reset();  // every task of the old run aborts now
  s.report_channel.with([](std::function<void(AiNotice)>& f) { f = nullptr; });

  const auto folder = s.data_folder();
  if (!folder) {
    show_off(s);
    admin::publish_roles(s);
    return {};
  }
  auto settings = AiSettings::normalize(AiSettings::load(*folder));
  // Being enabled is not enough: with enabled true and an empty channel list, wanted is false and
  // the role gets an empty colour. The look is set before publish_roles on each path below, so the
  // published roles reflect it.
  const bool wanted = settings.enabled && !settings.channels.empty();
  set_look(s, wanted ? settings.color : std::string(), ai::rights_of(settings.rights));

  // Without a runtime the default Started stays in place. It holds no run, so the code below takes
  // the off path and reports success.
  auto runtime = s.ai().runtime.with([](const std::optional<AiSlot::Runtime>& r) { return r; });
  expected<Started, server::Error> started = Started{};
  if (runtime) {
    auto ctx = std::make_shared<AiContext>();
    ctx->settings = settings;
    // A missing key does not stop the start. It becomes an empty string, which answer_task later
    // uses to choose the text telling the asker that no key is set.
    ctx->api_key = load_api_key(*folder).value_or(std::string());
    ctx->data_folder = folder;
    ctx->server_address = runtime->address;
    ctx->server_key = Bytes(s.identity.public_key().begin(), s.identity.public_key().end());
    ctx->clock = s.clock;
    ctx->executor = runtime->executor;
    ctx->tasks = runtime->tasks;
    ctx->asking = s.ai().asking;
    ctx->service_seams = s.ai().service_seams;
    // Each run gets its own stop flag, so one raised for an earlier run cannot halt this one. Only
    // the context's copy of the seams changes; ask_test uses the slot's seams and doesn't share
    // the flag.
    ctx->service_seams.stop = std::make_shared<std::atomic<bool>>(false);
    ctx->host = std::make_shared<AiHost>(runtime->server);
    // The context owns events, so a strong pointer here would make a cycle that keeps both alive.
    // The stamp is the first channel at the time of the notice: channels "a" and "b" give "a",
    // while no channels or a vanished context give an empty string.
    ctx->events->stamp_with([weak = std::weak_ptr<AiContext>(ctx)] {
      auto c = weak.lock();
      if (!c) return std::string();
      std::lock_guard lock(c->channel_lock);
      return c->channels.empty() ? std::string() : c->channels.front();
    });
    started = restart(std::move(ctx), [&](const KeySet& keys) { publish_keys(s, keys); });
  }
  // Two cases share the off state: the start failed, or it succeeded with nothing to run. Only the
  // first is passed on as an error.
  if (!started || !started->run) {
    show_off(s);
    admin::publish_roles(s);
    if (!started) return unexpected(started.error());
    return {};
  }
  // Taken before the run moves into the slot, since started->run is null afterwards. The report
  // callback captures this shared pointer and so needs neither the run nor the slot.
  auto events = started->run->context->events;
  s.ai().connected.with([&](std::vector<std::string>& c) { c = settings.channels; });
  s.ai().run.with([&](std::unique_ptr<AiRunning>& r) { r = std::move(started->run); });
  s.report_channel.with(
      [&](std::function<void(AiNotice)>& f) { f = [events](AiNotice n) { events->send(std::move(n)); }; });
  mark_channels(s, true, settings.channels);
  admin::publish_roles(s);
  return {};
}

namespace {

bool has_key(const std::filesystem::path& folder) { return load_api_key(folder).has_value(); }

// The changed list on the running AI when it stays on; else a whole start.
expected<void, server::Error> follow_channels(Server& s, const AiSettings& saved) {
  // Left empty when there is no run or the saved settings switch the AI off, which leads to a
  // whole start; otherwise it holds the outcome of changing the channels in place.
  std::optional<expected<KeySet, server::Error>> adjusted;
  s.ai().run.with([&](std::unique_ptr<AiRunning>& run) {
    if (!run || !saved.enabled) return;
    adjusted = start_channels(*run, saved.channels, [&](const KeySet& keys) { publish_keys(s, keys); });
  });
  // Called outside the callback above because apply_settings_held goes into the same run slot
  // itself.
  if (!adjusted) return apply_settings_held(s);
  // On an error the connected list and the channel marks keep their earlier values.
  if (!*adjusted) return unexpected(adjusted->error());
  s.ai().connected.with([&](std::vector<std::string>& c) { c = saved.channels; });
  mark_channels(s, true, saved.channels);
  return {};
}

// Counts the channel list stored from the settings, not the connections that are up at this
// moment.
std::size_t connected(Server& s) {
  return s.ai().connected.with([](const std::vector<std::string>& c) { return c.size(); });
}

// Settings and key are read before the task is queued, so a later save does not change a test
// already waiting. No running AI is needed, as nothing is taken from the run.
void ask_test(Server& s, const std::filesystem::path& folder,
              std::function<void(expected<std::string, server::Error>)> done) {
  auto settings = AiSettings::normalize(AiSettings::load(folder));
  std::string key = load_api_key(folder).value_or(std::string());
  // A service that never answers holds one of the test's own workers, never
  // one of the administration's.
  s.ai().testing->submit([settings = std::move(settings), key = std::move(key), seams = s.ai().service_seams,
                          done = std::move(done)]() mutable -> provider::AskPool::Answer {
    provider::Question q;
    q.system = "You are a test. Answer in one short sentence.";
    q.messages.push_back({"Say hello and tell which model you are.", "user", nullptr});
    q.max_tokens = 60;
    auto answer = provider::ask(settings.kind, settings.url, settings.model, key, q,
                                [](const std::string&, const json::Value&) { return std::string(); }, seams);
    // The exchange empties done before the call, so the callback and what it captured are released
    // right after it rather than when the pool drops the task. The answer travels through done;
    // the string returned to the pool is left empty.
    std::exchange(done, nullptr)(std::move(answer));
    return std::string();
  });
}

// The stored key is read afresh on each call, so the text is checked against the current one. With
// no key stored the text comes back unchanged.
std::string without_stored_key(const std::filesystem::path& data_folder, std::string text) {
  if (auto key = load_api_key(data_folder)) return provider::without_key(std::move(text), *key);
  return text;
}

}  // namespace

server::AiControl control() {
  // restart and follow_channels both expect s.ai_start to be held already by whoever calls them
  // through this table.
  return {.has_key = has_key,
          .store_key = store_api_key,
          .restart = apply_settings_held,
          .follow_channels = follow_channels,
          .connected = connected,
          .test = ask_test,
          .without_key = without_stored_key};
}

}  // namespace korvan::ai
