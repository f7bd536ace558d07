#pragma once
// A setup import: the plan that compares a Setup with the server (changing
// nothing), and its application step by step through the admin executor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/records/setup.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::server {
class ChannelTree;
class Server;
class SharedState;
}  // namespace korvan::server

namespace korvan::exchange {

using server::records::Setup;

// One change as people are shown it.
struct SetupChange {
  std::string action;  // create, update, delete, rename, skip
  std::string kind;    // role, channel, member, medal
  std::string name;
  std::string detail;
  bool operator==(const SetupChange&) const = default;
};

// One planned step, carried out as one admin command. Channels named by path
// and roles by name are looked up only when the step runs.
struct ImportOp {
  struct RankEdit {
    std::uint32_t rank = 0;
    std::string name, color;
    std::optional<proto::Rights> rights;  // none: the rank's rights stay
    bool operator==(const RankEdit&) const = default;
  };
  struct RoleCreate {
    std::string name, color;
    proto::Rights rights;
    bool operator==(const RoleCreate&) const = default;
  };
  struct RoleUpdate {
    std::uint32_t id = 0;
    std::string name, color;
    proto::Rights rights;
    bool operator==(const RoleUpdate&) const = default;
  };
  struct RoleDelete {
    std::uint32_t id = 0;
    bool operator==(const RoleDelete&) const = default;
  };
  struct ChannelDelete {
    std::uint32_t id = 0;
    bool operator==(const ChannelDelete&) const = default;
  };
  struct ChannelRename {
    std::uint32_t id = 0;
    std::string name;  // the new last part
    bool operator==(const ChannelRename&) const = default;
  };
  struct ChannelCreate {
    std::string path;
    bool operator==(const ChannelCreate&) const = default;
  };
  struct ChannelPassword {
    std::string path;
    std::optional<std::string> password;  // none removes it
    bool operator==(const ChannelPassword&) const = default;
  };
  struct ChannelMinRank {
    std::string path;
    std::uint32_t rank = 0;
    bool operator==(const ChannelMinRank&) const = default;
  };
  struct ChannelRoles {
    std::string path;
    std::vector<std::string> roles;
    bool operator==(const ChannelRoles&) const = default;
  };
  struct MemberRank {
    std::string key;  // 64 lower-case hexadecimal digits
    std::string name;
    std::uint32_t rank = 0;
    bool operator==(const MemberRank&) const = default;
  };
  struct MemberRole {
    std::string fingerprint;
    std::string role;  // lower case
    bool on = false;
    bool operator==(const MemberRole&) const = default;
  };
  struct MedalGive {
    std::string fingerprint, name, title, icon, event;
    std::optional<std::uint64_t> date_ms;
    std::string given_by;
    bool operator==(const MedalGive&) const = default;
  };
  struct MedalTake {
    std::uint32_t id = 0;
    bool operator==(const MedalTake&) const = default;
  };
  using Step = std::variant<RankEdit, RoleCreate, RoleUpdate, RoleDelete, ChannelDelete, ChannelRename, ChannelCreate,
                            ChannelPassword, ChannelMinRank, ChannelRoles, MemberRank, MemberRole, MedalGive, MedalTake>;
  Step step;
  bool operator==(const ImportOp&) const = default;
};

struct ImportPlan {
  std::vector<SetupChange> changes;  // in planning order
  std::vector<ImportOp> ops;         // in execution order
  std::vector<std::string> errors;   // in the order found
};

// Compares the document with the server; changes nothing.
ImportPlan plan(server::Server& server, const Setup& setup);
// "setup.import": the plan, then a dry run's list or every step through the
// executor and one "setup.import" black-box line, all for `actor`.
admin::Result apply(server::Server& server, std::string_view actor, const Setup& setup, bool dry_run);

// A channel's id by its path: exactly first, then ignoring ASCII case.
expected<std::uint32_t, admin::AdminError> channel_by_path(server::SharedState& state, std::string_view path);
std::optional<std::uint32_t> channel_in(const server::ChannelTree& tree, std::string_view path);
// The first custom role named so, ignoring ASCII case.
expected<store::CustomRole, admin::AdminError> role_by_name(server::Server& server, std::string_view name);

json::Value changes_json(const std::vector<SetupChange>& changes);

}  // namespace korvan::exchange
