#pragma once
// Everything the AI service sees for one question: the system prompt, the
// earlier exchanges with this asker, the question itself and the tools. Built
// anew for every question on the connection's task; nothing is cached.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/json.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/ai/memory.hpp"
#include "korvan/server/ai/provider.hpp"
#include "korvan/server/ai/questions.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::e2e {
class Session;
}

namespace korvan::prompt {

// What the connection's session knows of the server right now.
struct SessionView {
  const std::map<std::uint32_t, proto::UserState>* users = nullptr;
  const std::map<std::uint32_t, proto::Channel>* channels = nullptr;
  std::optional<std::uint32_t> own_channel;  // none while not in a channel
};
SessionView view_of(const e2e::Session& session);

struct Input {
  const server::records::AiSettings* settings = nullptr;
  std::vector<std::string> channels;  // the configured AI channel paths, a copy
  std::map<std::string, Bytes> keys;  // the AI identity of each path, a copy
  bool has_host = false;              // the context holds the AI host interface
  std::string path;                   // this connection's configured path
  SessionView session;
  const ai::AiMemory* memory = nullptr;
  proto::UserState asker;
  ai::QuotaVerdict verdict;
  const bot::Question* question = nullptr;
  // The tool definitions offered for this asker, admin tools and AI-only
  // ones as the tool tables give them.
  std::vector<json::Value> tools;
  std::string_view version;    // this program's version text
  std::string_view changelog;  // the release notes, as embedded
  std::string_view key_exchange;  // the TLS key exchange group of this build
  std::uint64_t now = 0;       // Unix seconds
};

struct Built {
  std::string system;
  std::vector<provider::Message> earlier;
  std::string question_text;
  std::string question_line;  // how the question is remembered
  std::vector<json::Value> tools;
};

Built build(const Input& input);

// 0 "Spectator", 1 "Player", 2 "Game Master", 3 "Final Boss", else "Player".
std::string_view rank_name(std::uint32_t rank);

// The section of `version` in the release notes, its lines trimmed, empty
// ones dropped, at most 2500 characters; empty when there is none.
std::string release_notes(std::string_view changelog, std::string_view version);
// CHANGELOG.md as it was when this program was built.
std::string_view embedded_changelog();
// Where older versions' notes are published.
std::string_view changelog_address();

// The lines the model takes as the only facts about the product, true of
// this build: `key_exchange` is the TLS group its connections use.
std::string product_facts(std::string_view key_exchange);

}  // namespace korvan::prompt
