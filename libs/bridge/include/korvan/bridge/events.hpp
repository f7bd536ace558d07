#pragma once
// The session's events as the page reads them: one compact JSON object per
// event, written straight to text with its keys in their fixed order.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvan/client/events.hpp"
#include "korvan/client/view.hpp"
#include "korvan/crypto/e2e/chat.hpp"

namespace korvan::bridge {

// Appends the event to `out`.
void event_json(std::string& out, const client::UiEvent& e);
std::string event_json(const client::UiEvent& e);

// Inside an object being written: `,"key":[...]` of the people's entries, and
// `,"quote":{...}` (null without a quote). `first` leaves the comma out.
void write_person_list(std::string& out, std::string_view key, std::span<const client::UserView> people,
                       bool first = false);
void write_quote(std::string& out, const std::optional<e2e::Quote>& quote, bool first = false);

}  // namespace korvan::bridge
