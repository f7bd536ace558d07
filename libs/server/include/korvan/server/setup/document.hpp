#pragma once
// The setup document as the client reads it from a parsed "setup.export"
// answer and sends it in "setup.import": the records' rules, in the client's
// own words for an array with too many values.
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/records/setup.hpp"

namespace korvan::exchange {

expected<server::records::Setup, server::Error> setup_from_value(const json::Value& v);
json::Value setup_to_value(const server::records::Setup& s);

}  // namespace korvan::exchange
