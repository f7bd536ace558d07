/*
 * Turns right names into bits and stores the AI role's colour and rights; neither path takes the
 * administer right from its input.
 */
#include "korvan/server/core/ai_rights.hpp"

#include "korvan/proto/rights.hpp"

namespace korvan::ai {

void set_role_look(server::Config& config, std::string color, std::uint64_t rights) {
  config.ai_role_color = std::move(color);
  config.ai_role_rights = rights & ~(std::uint64_t{1} << static_cast<unsigned>(proto::Right::administer));
}

std::uint64_t rights_of(const std::vector<std::string>& names) {
  proto::Rights out{kAlwaysRights};
  // A name that matches no table entry is dropped silently, and a repeated name just sets the same
  // bit again.
  for (const proto::RightName& e : proto::kRightTable)
    for (const std::string& name : names)
      if (name == e.name && e.right != proto::Right::administer) out = out.with(e.right);
  return out.bits;
}

std::uint64_t participant_rights(const server::Config& config) { return kAlwaysRights | config.ai_role_rights; }

}  // namespace korvan::ai
