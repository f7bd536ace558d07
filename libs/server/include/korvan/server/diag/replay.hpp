#pragma once
// Findings about the link quality right now, from the newest samples of the
// live meter; they open the "insights" of the status answer.
#include <deque>

#include "korvan/base/json.hpp"
#include "korvan/server/records/perf.hpp"

namespace korvan::replay {

// The caller holds the meter's lock.
json::Value build(const std::deque<server::records::PerfSample>& samples);

}  // namespace korvan::replay
