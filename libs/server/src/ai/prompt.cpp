#include "korvan/server/ai/prompt.hpp"

#include "korvan/crypto/e2e/session.hpp"

namespace korvan::prompt {

SessionView view_of(const e2e::Session& session) {
  SessionView v{&session.users(), &session.channels(), std::nullopt};
  auto self = session.users().find(session.own_session());
  if (session.own_session() != 0 && self != session.users().end() && self->second.channel != 0)
    v.own_channel = self->second.channel;
  return v;
}

Built build(const Input&) { return {}; }
proto::Rights ai_rights(const std::vector<std::string>&) { return {}; }
std::string_view rank_name(std::uint32_t) { return "Player"; }
std::string release_notes(std::string_view, std::string_view) { return {}; }
extern const std::string_view kChangelog;
std::string_view embedded_changelog() { return kChangelog; }
std::string_view changelog_address() { return KORVAN_CHANGELOG_URL; }
std::string product_facts(std::string_view) { return {}; }

}  // namespace korvan::prompt
