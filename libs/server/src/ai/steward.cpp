#include "korvan/server/ai/steward.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "korvan/proto/rights.hpp"
#include "korvan/server/core/text.hpp"

namespace korvan::act {
namespace {

using proto::Right;
constexpr unsigned bit(Right r) { return static_cast<unsigned>(r); }
constexpr std::uint64_t mask(Right r) { return std::uint64_t{1} << bit(r); }
constexpr std::uint64_t kModeration =
    mask(Right::move) | mask(Right::kick) | mask(Right::ban) | mask(Right::admit) | mask(Right::give_rank);

using K = Requirement::Kind;

struct Entry {
  std::string_view name;
  Requirement req;
};

constexpr Requirement one(Right r) { return {K::one, bit(r), 0}; }

const Entry kTable[] = {
    {"kick_user", one(Right::kick)},
    {"ban_user", one(Right::ban)},
    {"list_bans", one(Right::ban)},
    {"remove_ban", one(Right::ban)},
    {"move_user", one(Right::move)},
    {"set_seat", one(Right::move)},
    {"admit_user", one(Right::admit)},
    {"set_rank", one(Right::give_rank)},
    {"set_custom_role", one(Right::give_custom)},
    {"give_medal", one(Right::medals)},
    {"take_medal", one(Right::medals)},
    {"list_medals", one(Right::medals)},
    {"list_invites", one(Right::invite)},
    {"create_invite", one(Right::invite)},
    {"revoke_invite", one(Right::invite)},
    {"set_priority_speaker", {K::two, bit(Right::give_custom), bit(Right::priority_speaker)}},
    {"list_users", {K::list}},
    {"list_roles", {K::list}},
    {"list_channels", {K::list}},
    {"server_status", {K::list}},
    {"get_report", {K::list}},
    {"floor_plan", {K::list}},
    {"create_channel", {K::administers_asker_r, bit(Right::temp_channels)}},
    // Deleting, renaming or silencing a channel changes it for everybody.
    {"rename_channel", {K::administers_asker_r, bit(Right::administer)}},
    {"delete_channel", {K::administers_asker_r, bit(Right::administer)}},
    {"set_channel_chat", {K::administers_asker_r, bit(Right::administer)}},
    {"ai_channels", {K::administers_alone}},
};

bool has(std::uint64_t rights, unsigned b) { return (rights >> b) & 1; }

}  // namespace

Requirement required_right(std::string_view tool) {
  for (auto& e : kTable)
    if (e.name == tool) return e.req;
  // A tool nobody listed is an administrator's tool.
  return {K::administers_asker_r, bit(Right::administer)};
}

bool allowed(const Requirement& r, std::uint64_t steward, std::uint64_t asker) {
  const unsigned admin = bit(Right::administer);
  switch (r.kind) {
    case K::one: return has(steward, r.right) && has(asker, r.right);
    case K::two:
      return has(steward, r.right) && has(steward, r.second) && has(asker, r.right) && has(asker, r.second);
    case K::list: return ((steward & kModeration) || has(steward, admin)) && (asker & kModeration);
    case K::administers_asker_r: return has(steward, admin) && has(asker, r.right);
    case K::administers_moderates: return has(steward, admin) && (asker & kModeration);
    case K::administers_alone: return has(steward, admin);
  }
  return false;
}

bool is_yes(std::string_view reply) {
  auto lowered = text::lower(reply);
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (auto& w : text::collapse_whitespace(lowered)) {
    for (char c : w) {
      if (c == '!' || c == ',' || c == '.')
        flush();
      else
        word += c;
    }
    flush();
  }
  static const std::array<std::string_view, 15> yes = {"j",   "y",    "ja",   "ok",    "si",      "yes",     "oke",
                                                       "s\xc3\xad", "oui", "sim", "ok\xc3\xa9", "okay", "prima",
                                                       "confirm", "bevestig"};
  static const std::array<std::string_view, 12> polite = {"go",    "je",    "doe",    "maar",   "hoor",   "dank",
                                                          "graag", "prima", "merci", "please", "thanks", "bedankt"};
  auto polite_rest = [&](std::size_t from) {
    return std::all_of(words.begin() + static_cast<long>(from), words.end(),
                       [&](auto& w) { return std::find(polite.begin(), polite.end(), w) != polite.end(); });
  };
  if (words.empty()) return false;
  if (words[0] == "doe") return words.size() >= 2 && words[1] == "maar" && polite_rest(2);
  if (words[0].size() > 8 || std::find(yes.begin(), yes.end(), words[0]) == yes.end()) return false;
  return polite_rest(1);
}

}  // namespace korvan::act
