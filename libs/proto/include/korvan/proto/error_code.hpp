#pragma once
// The codes of the Error message: why the server refused a request. The wire
// carries any 32-bit number; these are the ones the server sends.
#include <cstdint>

namespace korvan::proto {

enum class ErrorCode : std::uint32_t {
  too_many = 259,                // too many attempts or messages, or the relay's Entree is full
  invalid_request = 260,         // a malformed request
  invalid_signature = 513,
  wrong_password = 514,
  invite_invalid = 515,          // invite invalid or expired
  banned = 516,
  not_allowed = 517,             // every refused change, not only refusals for a role
  wrong_channel_password = 518,
  no_channel = 520,              // the channel does not exist
  server_full = 521,
  group_conflict = 769,          // the group state moved on
  group_rejected = 770,          // the group message was refused
  picture_refused = 1025,        // always with request id 0
};

constexpr std::uint32_t wire(ErrorCode c) { return static_cast<std::uint32_t>(c); }
constexpr bool operator==(std::uint32_t code, ErrorCode c) { return code == wire(c); }

}  // namespace korvan::proto
