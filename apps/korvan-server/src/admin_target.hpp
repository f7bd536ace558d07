#pragma once
// Where the subcommands' admin commands go, and how an answer is judged.
#include <functional>
#include <string>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"

namespace korvan::main {

// Sends one admin command and gives the answer, or a failure text for a
// person. The server on this PC (its admin API with the key of its
// admin.key), a remote connection, or a fake in tests.
using AdminTarget = std::function<expected<json::Value, std::string>(const json::Value& command)>;

// Ok only when "ok" is the JSON value true.
bool answer_ok(const json::Value& answer);
// "data", or null.
json::Value answer_data(const json::Value& answer);
// "message" when it is a text, else "refused".
std::string answer_error(const json::Value& answer);

}  // namespace korvan::main
