#pragma once
// What "users.list" and "channels.list" copy under the State lock; their
// answers are written from the copies after it is released.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/records/answers.hpp"

namespace korvan::server {
class State;
}

namespace korvan::admin {

// One person as "users.list" copies them under the State lock: the answer's
// record, its fingerprint still empty, and the key that is made from after the
// lock (a point check and a hash). No allocation for the key: a copy per
// person is most of the hold.
struct PersonRow {
  server::records::PersonRecord person;
  std::array<std::uint8_t, 32> key{};
  bool key_present = false;  // a stored key of another length shows no fingerprint
};
// Everybody connected, in no particular order.
std::vector<PersonRow> person_rows(const server::State& state);
// One person of the "users.list" answer.
json::Value person_json(PersonRow row);

struct ChannelCounts {
  std::vector<proto::Channel> channels;  // in id order
  std::map<std::uint32_t, std::uint32_t> users;
};
ChannelCounts channel_counts(const server::State& state);
// One channel of the "channels.list" answer.
json::Value channel_json(const proto::Channel& c, std::uint32_t users);

}  // namespace korvan::admin
