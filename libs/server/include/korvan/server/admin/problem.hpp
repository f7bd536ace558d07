#pragma once
// The server's own problem reports: what goes in, the preview that keeps
// the report for a send, and the send that reuses it.
#include <string_view>

#include "korvan/net/problem.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/records/answers.hpp"

namespace korvan::problem {

inline constexpr std::size_t kMaxLog = 1'048'576;

// The report of kind "server" with the status answer, the settings, the AI
// settings, the last start failure and the in-memory log.
ProblemReport collect(server::Server& s, std::string_view note, const json::Value& status);
// "log.txt": the newest lines that fit in 1 MiB, one "HH:MM:SSZ LEVEL text" each.
std::string log_text(const std::vector<server::records::LogLine>& lines);
// Builds the report a send would upload, keeps it in the server's slot and
// answers its preview.
json::Value preview(server::Server& s, std::string_view note, bool feedback);
// Uploads the kept report when it still fits the request, else a new one;
// the black box names `actor` as the sender.
admin::Result report(server::Server& s, std::string_view actor, std::string_view note, std::string_view code, bool feedback);

}  // namespace korvan::problem
