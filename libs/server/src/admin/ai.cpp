// The AI commands and the AI start.
#include <mutex>

#include "groups.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/ai/apply.hpp"
#include "korvan/server/ai/host.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/core/ai_rights.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/server/diag/blackbox.hpp"

namespace korvan::ai {
namespace {

using server::Server;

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

void mark_channels(Server& s, bool running, const std::vector<std::string>& paths) {
  s.with_state([&](server::State& st) { state::mark_ai_channels(st, running ? paths : std::vector<std::string>{}); });
}

void stop(Server& s) {
  std::lock_guard start(s.ai().start);
  auto old = s.ai().run.with([](std::unique_ptr<AiRunning>& r) { return std::move(r); });
  old.reset();
  s.report_channel.with([](std::function<void(AiNotice)>& f) { f = nullptr; });
}

expected<void, server::Error> apply_settings(Server& s) {
  std::lock_guard start(s.ai().start);
  return apply_settings_held(s);
}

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
  const bool wanted = settings.enabled && !settings.channels.empty();
  set_look(s, wanted ? settings.color : std::string(), ai::rights_of(settings.rights));

  auto runtime = s.ai().runtime.with([](const std::optional<AiSlot::Runtime>& r) { return r; });
  expected<Started, server::Error> started = Started{};
  if (runtime) {
    auto ctx = std::make_shared<AiContext>();
    ctx->settings = settings;
    ctx->api_key = load_api_key(*folder).value_or(std::string());
    ctx->data_folder = folder;
    ctx->server_address = runtime->address;
    ctx->server_key = Bytes(s.identity.public_key().begin(), s.identity.public_key().end());
    ctx->clock = s.clock;
    ctx->executor = runtime->executor;
    ctx->tasks = runtime->tasks;
    ctx->asking = s.ai().asking;
    ctx->service_seams = s.ai().service_seams;
    ctx->host = std::make_shared<AiHost>(runtime->server);
    ctx->events->stamp_with([weak = std::weak_ptr<AiContext>(ctx)] {
      auto c = weak.lock();
      if (!c) return std::string();
      std::lock_guard lock(c->channel_lock);
      return c->channels.empty() ? std::string() : c->channels.front();
    });
    started = restart(std::move(ctx), [&](const KeySet& keys) { publish_keys(s, keys); });
  }
  if (!started || !started->run) {
    show_off(s);
    admin::publish_roles(s);
    if (!started) return unexpected(started.error());
    return {};
  }
  auto events = started->run->context->events;
  s.ai().connected.with([&](std::vector<std::string>& c) { c = settings.channels; });
  s.ai().run.with([&](std::unique_ptr<AiRunning>& r) { r = std::move(started->run); });
  s.report_channel.with(
      [&](std::function<void(AiNotice)>& f) { f = [events](AiNotice n) { events->send(std::move(n)); }; });
  mark_channels(s, true, settings.channels);
  admin::publish_roles(s);
  return {};
}

}  // namespace korvan::ai

namespace korvan::admin {
namespace {

using server::records::AiSettings;

bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view without_slashes(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

json::Value texts(const std::vector<std::string>& list) {
  auto out = json::Value::array();
  for (const auto& t : list) out.push(json::Value(t));
  return out;
}

json::Value channels_answer(const AiSettings& s) {
  auto out = json::Value::object();
  out.set("channels", texts(s.channels));
  out.set("enabled", json::Value(s.enabled));
  return out;
}

// The AI's own lines, newest first, at most 10, out of the last 500.
json::Value recent_ai_actions(Server& s) {
  auto entries = s.with_blackbox([](server::BlackBox& b) {
    const std::uint64_t count = b.next_n() - 1;
    return b.list(count > 500 ? count - 500 : 0, 500);
  });
  auto out = json::Value::array();
  for (auto it = entries.rbegin(); it != entries.rend() && out.as_array().size() < 10; ++it) {
    if (!it->who.starts_with("AI ")) continue;
    auto e = json::Value::object();
    e.set("at_ms", json::Value(it->at_ms));
    e.set("who", json::Value(it->who));
    e.set("action", json::Value(it->action));
    e.set("detail", it->detail);
    out.push(std::move(e));
  }
  return out;
}

Result ai_get(Server& s, const std::filesystem::path& folder) {
  auto out = json::Value::object();
  out.set("actions", recent_ai_actions(s));
  out.set("settings", AiSettings::load(folder).to_json());
  out.set("has_key", json::Value(ai::load_api_key(folder).has_value()));
  auto connected = s.ai().connected.with([](const std::vector<std::string>& c) { return c.size(); });
  out.set("connected", json::Value(static_cast<std::uint64_t>(connected)));
  return out;
}

Result ai_set(Server& s, std::string_view actor, const std::filesystem::path& folder, const Command::AiSet& a) {
  std::lock_guard start(s.ai().start);
  const AiSettings clean = AiSettings::normalize(a.settings);
  if (auto saved = clean.save(folder); !saved) return fail(Code::failed, saved.error().text());
  if (a.api_key) {
    if (auto stored = ai::store_api_key(folder, *a.api_key); !stored) return fail(Code::failed, stored.error().text());
  }
  auto detail = json::Value::object();
  detail.set("enabled", json::Value(clean.enabled));
  detail.set("name", json::Value(clean.name));
  detail.set("kind", json::Value(server::records::provider_kind::name(clean.kind)));
  detail.set("model", json::Value(clean.model));
  detail.set("channels", texts(clean.channels));
  record_change(s, actor, "ai.set", std::move(detail));
  if (auto started = ai::apply_settings_held(s); !started) return fail(Code::failed, started.error().text());
  return empty_object();
}

Result ai_channels(Server& s, std::string_view actor, const std::filesystem::path& folder,
                   const Command::AiChannels& a) {
  std::lock_guard start(s.ai().start);
  AiSettings settings = AiSettings::normalize(AiSettings::load(folder));
  if (!a.add && !a.remove) return channels_answer(settings);
  if (a.add) {
    const std::string_view wanted = without_slashes(*a.add);
    auto found = s.with_state([&](server::State& st) -> std::optional<std::string> {
      for (const auto& [id, entry] : st.channels().all()) {
        auto path = state::channel_path(st, id);
        if (same_ascii_case(path, wanted)) return path;
      }
      return std::nullopt;
    });
    if (!found) return fail(Code::not_found, "channel does not exist");
    if (std::find(settings.channels.begin(), settings.channels.end(), *found) == settings.channels.end())
      settings.channels.push_back(*found);
  }
  if (a.remove) {
    const std::string_view gone = without_slashes(*a.remove);
    auto it = std::find_if(settings.channels.begin(), settings.channels.end(),
                           [&](const std::string& p) { return same_ascii_case(p, gone); });
    if (it == settings.channels.end()) return fail(Code::not_found, "the AI is not in that channel");
    if (settings.channels.size() == 1)
      return fail(Code::invalid, "the AI needs at least one channel; turn it off in the Boss Room instead");
    settings.channels.erase(it);
  }
  settings = AiSettings::normalize(std::move(settings));
  if (auto saved = settings.save(folder); !saved) return fail(Code::failed, saved.error().text());
  auto detail = json::Value::object();
  detail.set("add", a.add ? json::Value(*a.add) : json::Value(nullptr));
  detail.set("remove", a.remove ? json::Value(*a.remove) : json::Value(nullptr));
  detail.set("channels", texts(settings.channels));
  record_change(s, actor, "ai.channels", std::move(detail));

  std::optional<expected<ai::KeySet, server::Error>> adjusted;
  s.ai().run.with([&](std::unique_ptr<ai::AiRunning>& run) {
    if (!run || !settings.enabled) return;
    adjusted = ai::start_channels(*run, settings.channels, [&](const ai::KeySet& keys) {
      s.bot_keys.with([&](std::set<Bytes>& held) { held = keys; });
    });
  });
  if (adjusted) {
    if (!*adjusted) return fail(Code::failed, adjusted->error().text());
    s.ai().connected.with([&](std::vector<std::string>& c) { c = settings.channels; });
    ai::mark_channels(s, true, settings.channels);
  } else if (auto started = ai::apply_settings_held(s); !started) {
    return fail(Code::failed, started.error().text());
  }
  return channels_answer(settings);
}

// The AI's settings live in the data folder; a server without one has none.
template <class F>
Result with_folder(Ctx& ctx, F&& f) {
  const auto folder = ctx.server.data_folder();
  if (!folder) return fail(Code::failed, "this server keeps no data folder");
  return f(*folder);
}

Result ai_test(Server& s, const std::filesystem::path& folder) {
  const auto settings = AiSettings::normalize(AiSettings::load(folder));
  const std::string key = ai::load_api_key(folder).value_or(std::string());
  provider::Question q;
  q.system = "You are a test. Answer in one short sentence.";
  q.messages.push_back({"Say hello and tell which model you are.", "user", nullptr});
  q.max_tokens = 60;
  // Admin commands run where they may block: the test never waits for a
  // worker that answers are holding.
  auto answered = provider::ask(settings.kind, settings.url, settings.model, key, q,
                                [](const std::string&, const json::Value&) { return std::string(); },
                                s.ai().service_seams);
  if (!answered) return fail(Code::failed, answered.error().text());
  auto data = json::Value::object();
  data.set("answer", *answered);
  return data;
}

}  // namespace

Result on(Ctx& ctx, const Command::AiGet&) {
  return with_folder(ctx, [&](const auto& folder) { return ai_get(ctx.server, folder); });
}
Result on(Ctx& ctx, const Command::AiSet& a) {
  return with_folder(ctx, [&](const auto& folder) { return ai_set(ctx.server, ctx.actor, folder, a); });
}
Result on(Ctx& ctx, const Command::AiChannels& a) {
  return with_folder(ctx, [&](const auto& folder) { return ai_channels(ctx.server, ctx.actor, folder, a); });
}
Result on(Ctx& ctx, const Command::AiTest&) {
  return with_folder(ctx, [&](const auto& folder) { return ai_test(ctx.server, folder); });
}

}  // namespace korvan::admin
