#pragma once
// The signed requests to the server list and the relay broker. Each names
// its action, the server's key and the time; the other members belong to
// some actions only and are left out of the rest.
#include <cstdint>
#include <optional>
#include <string>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

// The browser endpoint's certificate, attested by the server's identity:
// hash, signature (Base64url) and end.
struct RtcProof {
  std::string h;
  std::string s;
  std::uint64_t t = 0;
  bool operator==(const RtcProof&) const = default;
};

struct ListRequest {
  std::string action;
  std::string key;  // standard Base64 of the public key
  std::uint64_t time = 0;
  // "apply" and "heartbeat"
  std::optional<std::uint32_t> max{};  // the user limit; left out without one
  std::optional<std::uint32_t> users{};
  std::optional<std::string> version{};
  // "apply"
  std::optional<std::string> contact{};
  std::optional<std::string> description{};
  std::optional<std::string> lang{};
  std::optional<std::string> mode{};
  std::optional<std::string> name{};
  std::optional<std::string> server_lang{};
  std::optional<bool> terms{};
  std::optional<std::string> terms_version{};
  // "heartbeat"
  std::optional<std::uint64_t> relay_bytes{};
  // "relay"
  std::optional<std::string> relay{};  // the relayed address; empty without one
  std::optional<RtcProof> rtc{};
  std::optional<bool> want_turn{};
  // "peers"
  std::optional<std::uint64_t> since{};

  bool operator==(const ListRequest&) const = default;
  Value to_json() const;
};

// What is posted: the payload's text and its signature (standard Base64).
struct SignedRequest {
  std::string payload;
  std::string sig;
  bool operator==(const SignedRequest&) const = default;
  Value to_json() const;
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::RtcProof)
KORVAN_RECORD(korvan::server::records::ListRequest)
KORVAN_RECORD(korvan::server::records::SignedRequest)
