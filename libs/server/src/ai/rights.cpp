#include "korvan/server/ai/rights.hpp"

#include <mutex>

#include "korvan/proto/rights.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::ai {
namespace {

struct Look {
  std::mutex mutex;
  std::string color = server::records::AiSettings{}.color;
  std::uint64_t rights = 0;
};

Look& look() {
  static Look l;
  return l;
}

}  // namespace

bool is_right_name(std::string_view name) {
  for (const proto::RightName& e : proto::kRightTable)
    if (e.name == name) return e.right != proto::Right::administer;
  return false;
}

void set_role_look(std::string color, std::uint64_t rights) {
  auto& l = look();
  std::lock_guard lock(l.mutex);
  l.color = std::move(color);
  l.rights = rights & ~(std::uint64_t{1} << static_cast<unsigned>(proto::Right::administer));
}

std::uint64_t participant_rights() {
  using proto::Right;
  constexpr auto bit = [](Right r) { return std::uint64_t{1} << static_cast<unsigned>(r); };
  constexpr std::uint64_t always =
      bit(Right::switch_channel) | bit(Right::whisper) | bit(Right::enter_locked) | bit(Right::skip_password);
  auto& l = look();
  std::lock_guard lock(l.mutex);
  return always | l.rights;
}

std::string role_look_color() {
  auto& l = look();
  std::lock_guard lock(l.mutex);
  return l.color;
}

}  // namespace korvan::ai
