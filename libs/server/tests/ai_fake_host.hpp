/*
 * Answers the AiHost calls from plain containers that a test fills in, with no server running.
 * Questions about a session go through find() over `who`; roles and channels have maps of their
 * own. run_command() and record() append to `commands` and `lines` under `m`, and run_command()
 * then picks its reply from `answers`. A test fills the containers first, since `who`, `roles` and
 * `channels` are read without the lock, and looks at the logs afterwards.
 */
#pragma once
// A scripted server for the steward's rules: people with ranks and rights,
// custom roles, and every command and black-box line it was handed.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvan/server/ai/host.hpp"

namespace korvan::test {

inline constexpr std::uint64_t kGameMaster = 0x67fdf;  // the default rank 2: no priority_speaker, bot, administer
inline constexpr std::uint64_t kBoss = 0x7ffff;
inline constexpr std::uint64_t kPlayer = 0x0000f;
// The one is 64 bits wide so that bits above 31 work; `b` must stay below 64.
constexpr std::uint64_t right_bit(unsigned b) { return std::uint64_t{1} << b; }

struct FakeHost : ai::AiHost {
  struct Who {
    std::string name;
    std::uint32_t session = 0;
    std::uint32_t rank = 1;
    std::uint64_t rights = kPlayer;
    bool owner = false;
    bool ai = false;
    bool kicked = false;
    bool waiting = false;
    bool muted = false;
    std::uint64_t idle_s = 0;
    std::uint32_t channel = 1;
    // Repeats the low byte of the session 32 times, so sessions 1 and 257 would share a key.
    Bytes key() const { return Bytes(32, static_cast<std::uint8_t>(session)); }
  };
  struct Command {
    std::string actor;
    json::Value command;
    // A missing or non-text "cmd" gives an empty string, which is then also the name looked up in
    // `answers`.
    std::string cmd() const {
      const auto* c = command.find("cmd");
      return c && c->is_string() ? c->as_string() : std::string();
    }
  };
  struct Line {
    std::string who, action;
    json::Value detail;
  };

  FakeHost() : ai::AiHost(std::weak_ptr<server::Server>()) {}

  std::vector<Who> who;
  std::map<std::uint32_t, std::uint64_t> roles;
  std::map<std::string, std::string> channels;  // name -> id as text
  // The answer to a command by its "cmd"; `{}` when none is set.
  std::map<std::string, admin::Result> answers;

  mutable std::mutex m;
  // Mutable because the overrides that log are const.
  mutable std::vector<Command> commands;
  mutable std::vector<Line> lines;

  // Points into `who`, so the result is void once that vector grows. With duplicate sessions the
  // first wins.
  const Who* find(std::uint32_t session) const {
    for (const auto& w : who)
      if (w.session == session) return &w;
    return nullptr;
  }
  std::optional<ai::Person> person(std::uint32_t session, ByteSpan key) const override {
    const auto* w = find(session);
    // Session and key must both match; rank_of() asks for the session alone.
    if (!w || !std::ranges::equal(w->key(), key)) return std::nullopt;
    return ai::Person{w->name, w->rights, w->session, w->rank};
  }
  std::optional<ai::RankOf> rank_of(std::uint32_t session) const override {
    const auto* w = find(session);
    if (!w) return std::nullopt;
    return ai::RankOf{w->rank, w->owner};
  }
  bool kicked_recently(std::uint32_t session) const override {
    const auto* w = find(session);
    return w && w->kicked;
  }
  admin::Result run_command(std::string_view actor, const json::Value& command) const override {
    std::lock_guard lock(m);
    // Logged before the answer is chosen, so a command scripted to fail is recorded too.
    commands.push_back({std::string(actor), command});
    auto it = answers.find(commands.back().cmd());
    return it == answers.end() ? admin::Result(json::Value::object()) : it->second;
  }
  void record(std::string_view who_, std::string action, json::Value detail) const override {
    std::lock_guard lock(m);
    lines.push_back({std::string(who_), std::move(action), std::move(detail)});
  }
  std::vector<ai::PersonView> people() const override {
    std::vector<ai::PersonView> out;
    for (const auto& w : who)
      out.push_back({w.key(), w.name, w.idle_s, w.session, w.channel, w.waiting, w.muted, w.ai});
    return out;
  }
  std::optional<std::uint32_t> channel_by_name(std::string_view text) const override {
    // Exact match, with no trimming or case folding. The id must start with digits, or stoul
    // throws.
    auto it = channels.find(std::string(text));
    if (it == channels.end()) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(it->second));
  }
  std::optional<std::uint64_t> role_rights(std::uint32_t role) const override {
    auto it = roles.find(role);
    if (it == roles.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::string> cmds() const {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.cmd());
    return out;
  }
};

}  // namespace korvan::test
