#pragma once
// Reading what the page sends: its text, the client commands and the nested
// records. Every failure carries the one text the page's tests expect.
#include <cstddef>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/client/commands.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/crypto/e2e/chat.hpp"

namespace korvan::bridge {

// A page message longer than this is refused unread: the largest call, an
// image of the chat's size limit in Base64, stays well below it.
inline constexpr std::size_t kMaxPageText = 32u << 20;

// The one way page text becomes a value: parsed strictly, then every object's
// keys sorted (of a key given twice the last value counts). Text that is not
// JSON, or is too long, reads as null.
json::Value parse_page(std::string_view text);

// The client command under "command" of the call "client".
expected<client::Command, json::Error> command_from_json(const json::Value& v);

// The records, read from a parsed value as the calls read them.
expected<e2e::Quote, json::Error> quote_from_content(const json::Value& v);
expected<client::Audio, json::Error> audio_from_content(const json::Value& v);
expected<client::HostSettings, json::Error> host_settings_from_content(const json::Value& v);

// The same readers as fields of a larger call.
json::Status read_quote(json::Ctx& c, const json::Value& v, e2e::Quote& out);
json::Status read_audio(json::Ctx& c, const json::Value& v, client::Audio& out);
json::Status read_host_settings(json::Ctx& c, const json::Value& v, client::HostSettings& out);

}  // namespace korvan::bridge
