// The AI commands: its settings and channels in the data folder, and what
// they ask of the AI itself through its control.
#include <future>
#include <mutex>

#include "groups.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::admin {
namespace {

using server::records::AiSettings;

// Folds A to Z only; other bytes must be identical, so "Ä" and "ä" differ. The size check also
// keeps b[i] in range.
bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives a view into the caller's text, which must outlive it. White space goes first, then the
// outer slashes: " /Games/CS/ " becomes "Games/CS", with the inner slash kept.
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
    // With 1200 lines written the list starts from 700; below 500 it starts from 0, which keeps
    // the unsigned subtraction from wrapping.
    return b.list(count > 500 ? count - 500 : 0, 500);
  });
  auto out = json::Value::array();
  for (auto it = entries.rbegin(); it != entries.rend() && out.as_array().size() < 10; ++it) {
    // The space belongs to the prefix: "AI Bob" matches, "AIden" doesn't. Skipped lines don't
    // count towards the 10.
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
  // The answer says whether a key is stored, not what it is.
  out.set("has_key", json::Value(s.ai_control.has_key(folder)));
  out.set("connected", json::Value(static_cast<std::uint64_t>(s.ai_control.connected(s))));
  return out;
}

Result ai_set(Ctx& ctx, const std::filesystem::path& folder, const Command::AiSet& a) {
  auto& s = ctx.server;
  // Held to the end, restart included, so that this and a channel change run one after the other
  // and neither overwrites the other's settings.
  std::lock_guard start(s.ai_start);
  const AiSettings clean = AiSettings::normalize(a.settings);
  if (auto saved = clean.save(folder); !saved) return fail(Code::failed, saved.error().text());
  // No key in the command leaves the stored one alone. A failure here returns before the record
  // and the restart.
  if (a.api_key) {
    if (auto stored = s.ai_control.store_key(folder, *a.api_key); !stored)
      return fail(Code::failed, stored.error().text());
  }
  // The record lists the cleaned values, not the ones received, and leaves the API key out.
  auto detail = json::Value::object();
  detail.set("enabled", json::Value(clean.enabled));
  detail.set("name", json::Value(clean.name));
  detail.set("kind", json::Value(server::records::provider_kind::name(clean.kind)));
  detail.set("model", json::Value(clean.model));
  detail.set("channels", texts(clean.channels));
  record_change(ctx, std::move(detail));
  // Comes after the record, so a saved change is on record even when the AI does not start. That
  // case is answered as a success with data; a clean start gives an empty object.
  if (auto started = s.ai_control.restart(s); !started) {
    // The settings and the key are in force; only the AI does not run.
    auto data = json::Value::object();
    data.set("saved", json::Value(true));
    data.set("running", json::Value(false));
    data.set("reason", json::Value(started.error().text()));
    return data;
  }
  return empty_object();
}

// With neither add nor remove it just reads. With both, the add comes first, and nothing is saved
// until both have passed: a refused remove also discards the add.
Result ai_channels(Ctx& ctx, const std::filesystem::path& folder,
                   const Command::AiChannels& a) {
  auto& s = ctx.server;
  std::lock_guard start(s.ai_start);
  AiSettings settings = AiSettings::normalize(AiSettings::load(folder));
  if (!a.add && !a.remove) return channels_answer(settings);
  if (a.add) {
    const std::string_view wanted = without_slashes(*a.add);
    // The stored text is the channel's own path, not the typed one: "/games/cs" is kept as
    // "Games/CS" if the channel is spelled that way.
    auto found = s.with_state([&](server::State& st) -> std::optional<std::string> {
      for (const auto& [id, entry] : st.channels().all()) {
        auto path = state::channel_path(st, id);
        if (same_ascii_case(path, wanted)) return path;
      }
      return std::nullopt;
    });
    if (!found) return fail(Code::not_found, "channel does not exist");
    // Adding a channel that is already listed is no error; the list stays as it is and the later
    // steps still run.
    if (std::find(settings.channels.begin(), settings.channels.end(), *found) == settings.channels.end())
      settings.channels.push_back(*found);
  }
  if (a.remove) {
    const std::string_view gone = without_slashes(*a.remove);
    // Searches the settings, not the live channels, so a channel that no longer exists on the
    // server can still be taken off the list.
    auto it = std::find_if(settings.channels.begin(), settings.channels.end(),
                           [&](const std::string& p) { return same_ascii_case(p, gone); });
    if (it == settings.channels.end()) return fail(Code::not_found, "the AI is not in that channel");
    // Counted after a possible add: from {A}, adding B and removing A in one command works and
    // leaves {B}.
    if (settings.channels.size() == 1)
      return fail(Code::invalid, "the AI needs at least one channel; turn it off in the Boss Room instead");
    settings.channels.erase(it);
  }
  settings = AiSettings::normalize(std::move(settings));
  if (auto saved = settings.save(folder); !saved) return fail(Code::failed, saved.error().text());
  auto detail = json::Value::object();
  // The texts as typed, null for a part not given; the resulting list below shows the stored
  // paths.
  detail.set("add", a.add ? json::Value(*a.add) : json::Value(nullptr));
  detail.set("remove", a.remove ? json::Value(*a.remove) : json::Value(nullptr));
  detail.set("channels", texts(settings.channels));
  record_change(ctx, std::move(detail));

  // Runs on settings already saved and recorded; an error here undoes neither.
  if (auto followed = s.ai_control.follow_channels(s, settings); !followed)
    return fail(Code::failed, followed.error().text());
  return channels_answer(settings);
}

// The AI's settings live in the data folder; a server without one has none.
template <class F>
Result with_folder(Ctx& ctx, F&& f) {
  // The local copy keeps the folder alive while f runs, so f may take it by reference but must not
  // keep that reference.
  const auto folder = ctx.server.data_folder();
  if (!folder) return fail(Code::failed, "this server keeps no data folder");
  return f(*folder);
}

Result test_result(const expected<std::string, server::Error>& answered) {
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
  return with_folder(ctx, [&](const auto& folder) { return ai_set(ctx, folder, a); });
}
Result on(Ctx& ctx, const Command::AiChannels& a) {
  return with_folder(ctx, [&](const auto& folder) { return ai_channels(ctx, folder, a); });
}
// Without a folder `done` runs before this returns; otherwise the control's callback runs it, so
// callers can't count on the result being there on return.
void test_ai(Server& server, std::function<void(Result)> done) {
  const auto folder = server.data_folder();
  if (!folder) return done(fail(Code::failed, "this server keeps no data folder"));
  // Moving `done` into the callback lets it outlive this call.
  server.ai_control.test(server, *folder, [done = std::move(done)](expected<std::string, server::Error> answered) {
    done(test_result(answered));
  });
}

Result on(Ctx& ctx, const Command::AiTest&) {
  // Turns the callback into a blocking answer. The lambda refers to this promise on the stack,
  // which stays in place because get() waits until the result is set; the calling thread is held
  // up for the whole test.
  std::promise<Result> finished;
  auto answer = finished.get_future();
  test_ai(ctx.server, [&finished](Result r) { finished.set_value(std::move(r)); });
  return answer.get();
}

}  // namespace korvan::admin
