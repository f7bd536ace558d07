/*
 * Limits how many calls run at once and logs the failed ones. acquire() blocks while every place
 * is taken and release() wakes one waiter; call_limit() hands out a single counter for the whole
 * process, so its users share the places. log_failed_call() appends one line per failure and first
 * moves a log that has grown too large aside.
 */
#include "korvan/desktop/calls.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include "korvan/desktop/entry.hpp"
#include "korvan/net/problem.hpp"

namespace korvan::desktop {

void CallLimit::acquire() {
  std::unique_lock lock(m_);
  free_.wait(lock, [&] { return taken_ < places_; });
  ++taken_;
}

void CallLimit::release() {
  {
    std::lock_guard lock(m_);
    if (taken_ > 0) --taken_;
  }
  free_.notify_one();
}

int CallLimit::in_flight() const {
  std::lock_guard lock(m_);
  return taken_;
}

CallLimit& call_limit() {
  static CallLimit limit(kCallLimit);
  return limit;
}

void log_failed_call(const std::filesystem::path& log, const json::Value& command, std::string_view failure,
                     std::uint64_t unix_s) {
  std::error_code ec;
  // On an error file_size returns the largest value, so !ec is what keeps a missing log from being
  // renamed. An older .old is replaced.
  if (std::filesystem::file_size(log, ec) > kCallLogLimit && !ec) {
    auto old = log;
    old += ".old";
    std::filesystem::rename(log, old, ec);
  }
  std::string name = "?";
  if (command.is_object())
    if (const auto* cmd = command.find("cmd"); cmd && cmd->is_string()) name = cmd->as_string();
  std::string text(failure);
  // Line breaks become spaces so that an entry stays one line.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  std::ofstream out(log, std::ios::app | std::ios::binary);
  out << problem::format_utc(unix_s) << " UTC  " << name << ": " << text << '\n';
}

void log_failed_call(const json::Value& command, std::string_view failure) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  log_failed_call(desktop_data_dir() / "bossroom-calls.log", command, failure,
                  s > 0 ? static_cast<std::uint64_t>(s) : 0);
}

}  // namespace korvan::desktop
