#pragma once
// Helpers the session's parts share.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvan/base/json.hpp"
#include "korvan/proto/error_code.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/core/password.hpp"
#include "korvan/server/core/send_queue.hpp"
#include "korvan/server/core/state.hpp"
#include "korvan/server/session/session.hpp"

namespace korvan::session {

using proto::ErrorCode;

inline bool has(std::uint64_t rights, proto::Right r) { return proto::Rights{rights}.has(r); }

// Queues an Error without waiting; a full or closed queue drops it.
void send_error(server::SendQueue& queue, std::uint32_t request_id, ErrorCode code, std::string_view text);
// Under the State lock, to a connected person.
void reply_error(State& s, std::uint32_t session, std::uint32_t request_id, ErrorCode code, std::string_view text);
// A refusal a State operation gave.
void reply_error(State& s, std::uint32_t session, std::uint32_t request_id, proto::Error refusal);

// Display name, a blank and the first 8 characters of the fingerprint in
// parentheses; empty when the session is gone.
std::string actor_label(const State& s, std::uint32_t session);
std::string display_name(const State& s, std::uint32_t session);
std::string fingerprint_text(ByteSpan key);

// 1 to 32 characters, no white space at either end, no control characters.
bool display_name_valid(std::string_view name);

// Appends a black-box line; no other lock may be held.
void record(Server& server, std::string who, std::string action, json::Value detail);

}  // namespace korvan::session
