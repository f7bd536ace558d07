#pragma once
// Medals: badges that one person holds and everybody sees with them. All rows
// live in memory in id order and every change is written through at once.
// The caller holds the medals lock for each call.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/records/answers.hpp"

namespace korvan::db {
class Connection;
}

namespace korvan::medals {

using server::records::MedalRecord;

inline constexpr std::size_t kTitleMax = 40;
inline constexpr std::size_t kEventMax = 40;
inline constexpr std::size_t kNameMax = 64;
inline constexpr std::size_t kPerPerson = 24;
inline constexpr std::array<std::string_view, 12> kIcons = {
    "trophy", "star", "medal", "crown", "heart", "flag", "sword", "shield", "controller", "rocket", "fire", "skull"};

// A give's fields besides the holder, as received.
struct NewMedal {
  std::string title;
  std::string icon;
  std::string event;
  std::string given_by;
  std::optional<std::uint64_t> date_ms;  // none: now
};

struct Checked {
  std::string title;
  std::string icon;
  std::string event;
};

struct MedalStore {
  std::vector<MedalRecord> records;  // ascending id
  std::shared_ptr<db::Connection> db;
  std::uint32_t next_id = 1;  // used only without a database
  std::shared_ptr<korvan::Clock> clock = korvan::system_clock();
};

// Without a folder the medals live in memory only.
expected<MedalStore, server::Error> open(const std::optional<std::filesystem::path>& folder,
                                         std::shared_ptr<korvan::Clock> clock = korvan::system_clock());
expected<Checked, server::Error> check(std::string_view title, std::string_view icon, std::string_view event);
expected<MedalRecord, server::Error> give(MedalStore& s, const std::string& fingerprint, std::string_view name,
                                          const NewMedal& medal);
// The removed medal; nothing when no medal has the id.
expected<std::optional<MedalRecord>, server::Error> take(MedalStore& s, std::uint32_t id);
// The holder's current display name, at login.
void rename(MedalStore& s, const std::string& fingerprint, const std::string& name);
// Everybody's medals by holder name (lower case), fingerprint and id.
std::vector<MedalRecord> all(const MedalStore& s);
// One person's medals in id order.
std::vector<MedalRecord> of(const MedalStore& s, const std::string& fingerprint);

}  // namespace korvan::medals
