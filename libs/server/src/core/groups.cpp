/*
 * Follows one MLS group: accept_commit moves its tree to the next epoch, and upload supplies the
 * group info for the current one.
 */
#include "korvan/server/core/groups.hpp"

#include <utility>

namespace korvan::server {

bool GroupState::accept_commit(const mls::EpochTree& next) {
  // True means refused: at epoch 4, only epoch 5 of the same group is taken.
  if (!exists_ || next.epoch != tree_.epoch + 1 || next.group_id != tree_.group_id) return true;
  tree_ = next;
  // The stored info describes the old epoch, so it goes until the next upload.
  group_info_.reset();
  return false;
}

expected<std::set<std::uint32_t>, GroupState::Refusal> GroupState::upload(const mls::EpochTree& described,
                                                                          const Bytes& info, bool create) {
  if (create) {
    if (exists_ || described.epoch != 0) return unexpected(Refusal::state);
    exists_ = true;
    tree_ = described;
  } else if (!exists_ || described.epoch != tree_.epoch) {
    return unexpected(Refusal::state);
  } else if (described != tree_) {
    return unexpected(Refusal::tree);
  }
  group_info_ = info;
  // Hands over those waiting and empties the set, so each is returned once.
  return std::exchange(waiting_, {});
}

}  // namespace korvan::server
