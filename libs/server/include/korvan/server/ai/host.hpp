#pragma once
// The server as its AI sees it. It holds the server weakly: once the server
// is gone every question answers as if nobody existed and nothing changes.
// Its operations are virtual so that the steward's rules can be tried on a
// scripted server.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/admin/execute.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::ai {

struct Person {
  std::string name;
  std::uint64_t rights = 0;
  std::uint32_t session = 0;
  std::uint32_t rank = 0;
};

struct RankOf {
  std::uint32_t rank = 0;
  bool owner = false;
};

struct PersonView {
  Bytes identity_key;
  std::string name;
  std::uint64_t idle_s = 0;
  std::uint32_t session = 0;
  std::uint32_t channel = 0;
  bool waiting = false;
  bool muted_or_deafened = false;
  bool bot = false;
};

class AiHost {
 public:
  explicit AiHost(std::weak_ptr<server::Server> server) : server_(std::move(server)) {}
  virtual ~AiHost() = default;

  // The connected person of that session, only while the key is theirs.
  virtual std::optional<Person> person(std::uint32_t session, ByteSpan identity_key) const;
  virtual std::optional<RankOf> rank_of(std::uint32_t session) const;
  // Kicked less than a day ago.
  virtual bool kicked_recently(std::uint32_t session) const;
  // One admin command for `actor`, on the calling thread.
  virtual admin::Result run_command(std::string_view actor, const json::Value& command) const;
  virtual void record(std::string_view who, std::string action, json::Value detail) const;
  virtual std::vector<PersonView> people() const;
  // The first channel, by id, whose path is the trimmed text in any ASCII case.
  virtual std::optional<std::uint32_t> channel_by_name(std::string_view text) const;
  // The rights a custom role gives; none for a role that does not exist.
  virtual std::optional<std::uint64_t> role_rights(std::uint32_t role) const;

 private:
  std::weak_ptr<server::Server> server_;
};

}  // namespace korvan::ai
