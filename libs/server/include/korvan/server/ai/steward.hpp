#pragma once
// What the AI steward's tools require of the steward and of the asker, and
// whether a reply confirms.
#include <cstdint>
#include <string_view>

namespace korvan::act {

struct Requirement {
  enum class Kind {
    one,                   // steward and asker hold `right`
    two,                   // both hold `right` and `second`
    list,                  // steward: a moderation right or administer; asker: a moderation right
    administers_asker_r,   // steward administers; asker holds `right`
    administers_moderates, // steward administers; asker holds a moderation right
    administers_alone,     // steward administers; nothing of the asker
  } kind;
  unsigned right = 0;
  unsigned second = 0;
  bool operator==(const Requirement&) const = default;
};

Requirement required_right(std::string_view tool);
bool allowed(const Requirement& r, std::uint64_t steward, std::uint64_t asker);
bool is_yes(std::string_view reply);

}  // namespace korvan::act
