#pragma once
// The steward's answer to spam in its channels: a warning first, then a
// kick or ban of its own, or the moderators when it may not.
#include <cstdint>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/server/ai/memory.hpp"

namespace korvan::bot {

enum class SpamStep { warn = 0, kick = 1, ban = 2, moderators = 3 };

inline constexpr std::uint64_t kOffenceWindow = 600;

// Whether the person's previous offence is at most 600 s old; now becomes
// their latest.
bool spam_offence(ai::AiMemory& memory, ByteSpan key, std::uint64_t now);
SpamStep spam_step(bool kicked_recently, bool offended_lately, std::uint64_t ai_rights);

}  // namespace korvan::bot
