#pragma once
// Reports of the running server: the input gathered from the history, the
// black box and the name, and the automatic step of housekeeping.
#include <cstdint>

#include "korvan/server/core/locked.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/diag/summary.hpp"
#include "korvan/server/records/reports.hpp"

namespace korvan::reports {

// The caller holds the history's lock; the black box's and the State's are
// taken inside, one after the other.
server::records::Report build(server::Server& s, perf::PerfHistory& history, server::records::Period period,
                              std::uint64_t now_ms, bool dutch);

// Once a minute after the history got its row, under the history's lock,
// with the row's time as now: makes the report the schedule asks for, keeps
// it in the archive (the administration's) and hands its chat text to the
// report channel.
void automatic_step(server::Server& s, server::Locked<std::optional<server::records::Archive>>& archive,
                    perf::PerfHistory& history, std::uint64_t now_ms);

inline constexpr std::string_view kMadeLine = "Report made (Boss Room > Reports)";

}  // namespace korvan::reports
