#pragma once
// The one-line debug form of the measurement connections' events and of the
// errors they can end with: names, fields in order, texts quoted and escaped,
// and never a key's bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/crypto/error.hpp"
#include "korvan/media/error.hpp"
#include "korvan/net/link_error.hpp"

namespace korvan::cli {

std::string debug_text(const e2e::Event& event);
std::string debug_text(const proto::UserState& user);
std::string debug_text(const link::LinkError& error);
std::string debug_text(const media::MediaError& error);
std::string debug_text(const crypto::CryptoError& error);
// A text in double quotes with its escapes.
std::string debug_quoted(std::string_view text);

// "[<session>] <event>\n" on standard error when KORVAN_DEBUG is present
// (any value, the empty one too); looked up anew for every event.
void debug_event(std::uint32_t session, const e2e::Event& event);

}  // namespace korvan::cli
