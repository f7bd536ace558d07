/*
 * Works out the AI's rights on the server, keeping administer out of the names it accepts and the
 * rights it stores.
 */
#include "korvan/server/ai/rights.hpp"

#include "korvan/proto/rights.hpp"

namespace korvan::ai {

bool is_right_name(std::string_view name) {
  for (const proto::RightName& e : proto::kRightTable)
    if (e.name == name) return e.right != proto::Right::administer;
  return false;
}

void set_role_look(server::Config& config, std::string color, std::uint64_t rights) {
  config.ai_role_color = std::move(color);
  config.ai_role_rights = rights & ~(std::uint64_t{1} << static_cast<unsigned>(proto::Right::administer));
}

// The four base rights hold even when ai_role_rights is 0. That field is used as stored;
// administer is cleared in set_role_look, not here.
std::uint64_t participant_rights(const server::Config& config) {
  using proto::Right;
  constexpr auto bit = [](Right r) { return std::uint64_t{1} << static_cast<unsigned>(r); };
  constexpr std::uint64_t always =
      bit(Right::switch_channel) | bit(Right::whisper) | bit(Right::enter_locked) | bit(Right::skip_password);
  return always | config.ai_role_rights;
}

}  // namespace korvan::ai
