#include "korvan/server/ai/rights.hpp"

#include "korvan/proto/rights.hpp"

namespace korvan::ai {

bool is_right_name(std::string_view name) {
  for (const proto::RightName& e : proto::kRightTable)
    if (e.name == name) return e.right != proto::Right::administer;
  return false;
}

}  // namespace korvan::ai
