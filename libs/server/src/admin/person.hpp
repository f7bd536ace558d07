#pragma once
// A person named by a session or a fingerprint, connected or not.
#include <optional>
#include <string>

#include "groups.hpp"

namespace korvan::admin {

struct Person {
  std::string fingerprint;  // upper case
  std::string name;         // may be empty
};

// Nobody when neither is given or the fingerprint is blank.
expected<std::optional<Person>, AdminError> resolve_person(Server& s, std::optional<std::uint32_t> session,
                                                           const std::optional<std::string>& fingerprint);
// The giver a medal gets when the command names none, from the actor.
std::string default_given_by(std::string_view actor);

}  // namespace korvan::admin
