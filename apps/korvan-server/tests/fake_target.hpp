#pragma once
// An admin target for the subcommands' tests: answers by "cmd" (`{"ok":true}`
// for the others) and remembers what was sent, in compact sorted JSON.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin_target.hpp"

namespace korvan::test {

struct FakeTarget {
  std::map<std::string, std::string> answers;
  std::vector<std::string> sent;
  std::optional<std::string> failure;

  main::AdminTarget target() {
    return [this](const json::Value& c) -> expected<json::Value, std::string> {
      sent.push_back(json::sorted(c));
      if (failure) return unexpected(*failure);
      auto it = answers.find(c.find("cmd")->as_string());
      return *json::parse(it == answers.end() ? R"({"ok":true})" : it->second);
    };
  }
};

}  // namespace korvan::test
