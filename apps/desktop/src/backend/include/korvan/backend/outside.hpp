#pragma once
// What the outside calls are made of: the worker threads of slow calls, the
// step from clipboard pictures to a chat picture, and the desktop's problem
// report.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/app/backend.hpp"
#include "korvan/app/system.hpp"
#include "korvan/client/lan_scan.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/desktop/error.hpp"
#include "korvan/net/problem.hpp"
#include "korvan/server/records/answers.hpp"

namespace korvan::backend {

inline constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

// Runs `body` on a new detached thread with a 2 MiB stack; false when the
// system gives no thread (the body has not run then).
bool start_worker(std::function<void()> body);

// Thread bodies; each posts exactly one event, failures inside it.
void lan_scan_worker(app::EventSink sink, client::ScanOptions options);
void server_list_worker(app::EventSink sink);
void problem_send_worker(identity::Identity id, problem::ProblemReport report, std::string code, app::EventSink sink);

// The candidates in order; the first that makes a chat picture gives its
// Base64, none when there was no candidate, else "image_too_large" or
// "image_invalid" after the last candidate's failure.
expected<std::optional<std::string>, desktop::Error> clipboard_image_data(const std::vector<app::ClipboardImage>& images);

// One line of "log.txt": "HH:MM:SSZ level text\n", the level padded to five.
std::string log_line_text(const server::records::LogLine& line);

// What the report says about this PC, gathered from the backend.
struct ReportState {
  bool connected = false;
  json::Value host;     // the current host status
  json::Value devices;  // the device object
  const client::Settings* settings = nullptr;
  std::vector<server::records::LogLine> log;  // oldest first
  problem::Moment at;
};
problem::ProblemReport desktop_problem_report(const ReportState& state, std::string_view note);
// The same for the backend's state and the process's log ring.
problem::ProblemReport desktop_problem_report(const app::Backend& b, std::string_view note);

// The report "problem_send" uploads; takes the previewed report out. It is
// reused when it is no feedback, younger than 900 s and has the same note.
problem::ProblemReport report_to_send(app::Backend& b, std::string_view note, bool feedback);

}  // namespace korvan::backend
