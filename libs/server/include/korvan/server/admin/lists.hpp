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

namespace korvan::server {
class State;
}

namespace korvan::admin {

// No allocation for the key: a copy per person is most of the hold.
struct PersonRow {
  std::uint32_t session = 0;
  std::uint32_t channel = 0;
  std::string name;
  std::array<std::uint8_t, 32> key{};
  bool key_present = false;  // a stored key of another length shows no fingerprint
  std::uint32_t role = 0;
  bool self_mute = false;
  bool self_deaf = false;
  bool waiting = false;
  bool bot = false;
  std::vector<std::uint32_t> custom_roles;
  std::vector<proto::Medal> medals;
  std::uint32_t seat = 0;
  std::string channel_path;
  bool browser = false;
  std::string ip;
  bool relay = false;
  std::uint32_t ping_ms = 0;
  std::uint32_t loss_permille = 0;
  std::uint64_t connected_s = 0;
  std::uint64_t idle_s = 0;
  bool talking = false;
};
// Everybody connected, in no particular order.
std::vector<PersonRow> person_rows(const server::State& state);
// One person of the "users.list" answer.
json::Value person_json(const PersonRow& r);

struct ChannelCounts {
  std::vector<proto::Channel> channels;  // in id order
  std::map<std::uint32_t, std::uint32_t> users;
};
ChannelCounts channel_counts(const server::State& state);
// One channel of the "channels.list" answer.
json::Value channel_json(const proto::Channel& c, std::uint32_t users);

}  // namespace korvan::admin
