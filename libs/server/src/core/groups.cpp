#include "korvan/server/core/groups.hpp"

#include <utility>

namespace korvan::server {

bool GroupState::accept_commit(std::uint64_t epoch) {
  if (!exists_ || epoch_ != epoch) return true;
  epoch_ = epoch + 1;
  group_info_.reset();
  return false;
}

std::optional<std::set<std::uint32_t>> GroupState::upload(std::uint64_t epoch, const Bytes& info, bool create) {
  if (create) {
    if (exists_ || epoch != 0) return std::nullopt;
    exists_ = true;
    epoch_ = 0;
  } else if (!exists_ || epoch != epoch_) {
    return std::nullopt;
  }
  group_info_ = info;
  return std::exchange(waiting_, {});
}

}  // namespace korvan::server
