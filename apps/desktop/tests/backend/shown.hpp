#pragma once
// An answer as one comparable text: its JSON, or "error: " and the text.
#include <string>

#include "korvan/backend/execute.hpp"

namespace korvan::backend::test {

inline std::string shown(const Answer& a) { return a ? json::sorted(*a) : "error: " + a.error().text(); }

}  // namespace korvan::backend::test
