#pragma once
// The AI steward's own duties: the doorman at the Entree with its raid
// pause, moving idle muted people to the AFK channel, and handing what it
// may not do itself to the moderators.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/server/ai/host.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/server/diag/summary.hpp"

namespace korvan::steward {

inline constexpr std::uint64_t kArrivalWindow = 60;
inline constexpr std::uint64_t kRaidPause = 600;

struct StewardState {
  std::mutex lock;
  std::deque<std::uint64_t> arrivals;
  std::map<std::uint32_t, std::uint64_t> seen;
  std::set<std::uint32_t> held;
  std::uint64_t paused_until = 0;
};

struct Waiting {
  std::string name;
  std::uint32_t session = 0;
  bool kicked_recently = false;
};

struct DoormanDecision {
  enum class Verdict { Admit, Hold, Wait };
  std::uint32_t session = 0;
  Verdict verdict = Verdict::Wait;
  std::string reason;
  bool operator==(const DoormanDecision&) const = default;
};

struct DoormanRound {
  std::vector<DoormanDecision> decisions;
  bool pause_started = false;
};

// The caller holds the state's lock.
DoormanRound doorman_check(StewardState& state, const std::vector<Waiting>& waiting, std::uint64_t now,
                           std::uint32_t raid);

// The English or Dutch names by the detection's numbers; the Dutch wording
// of any reason is `reason_nl`.
std::string_view spam_reason_name(unsigned reason, bool dutch);

// The sessions to move, in list order.
std::vector<std::uint32_t> afk_candidates(const std::vector<ai::PersonView>& people, std::uint32_t afk_channel,
                                          std::uint32_t afk_minutes);

void doorman(ai::AiContext& context, StewardState& state, std::uint64_t now);
void afk_move(ai::AiContext& context);

enum class Escalation { kick = 1, ban = 2, alert = 3 };
struct Target {
  std::uint32_t session = 0;
  Bytes key;
  std::string name;
};
// Kicks or bans for the steward, or tells the moderators when it may not;
// blocks. Gives the short outcome for the caller.
std::string alert_moderators(ai::AiContext& context, const Target& target, Escalation step,
                             std::string_view reason);

// Every 3 s the doorman, every tenth tick the AFK move, each tick's work on
// the AI's pool and awaited; until cancelled.
asio::awaitable<void> run(std::shared_ptr<ai::AiContext> context);

}  // namespace korvan::steward
