/*
 * Pairs each listed right with its name and lists the names of the rights in a set. The result
 * follows table order, not the order in which rights were added.
 */
#include "korvan/proto/rights.hpp"

namespace korvan::proto {

// The size is spelled out: a twentieth entry fails to compile until it is raised, while a removed
// one would leave an empty entry at the end.
const RightName kRightTable[19] = {
    {Right::switch_channel, "switch_channel"},
    {Right::temp_channels, "temp_channels"},
    {Right::enter_locked, "enter_locked"},
    {Right::skip_password, "skip_password"},
    {Right::speak, "speak"},
    {Right::whisper, "whisper"},
    {Right::priority_speaker, "priority_speaker"},
    {Right::images, "images"},
    {Right::move, "move"},
    {Right::kick, "kick"},
    {Right::ban, "ban"},
    {Right::admit, "admit"},
    {Right::invite, "invite"},
    {Right::move_in_own, "move_in_own"},
    {Right::give_rank, "give_rank"},
    {Right::give_custom, "give_custom"},
    {Right::medals, "medals"},
    {Right::bot, "bot"},
    {Right::administer, "administer"},
};

std::vector<std::string_view> Rights::names(Rights set) {
  std::vector<std::string_view> out;
  for (const RightName& e : kRightTable)
    if (set.has(e.right)) out.push_back(e.name);
  return out;
}

}  // namespace korvan::proto
