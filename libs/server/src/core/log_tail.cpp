/*
 * Keeps the newest log lines in memory, each with a rising number, so that a reader can ask for
 * what came after the last number it saw. Once feed_from_log has run, the default logger's lines
 * arrive through a sink; other code may push its own. One mutex guards the lines and their
 * counter.
 */
#include "korvan/server/core/log_tail.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace korvan::log_tail {

void Tail::push(std::string_view level, std::string_view text) {
  const auto now = static_cast<std::uint64_t>(clock_->unix_ms());
  std::lock_guard lock(m_);
  if (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back({++last_, now, std::string(level), std::string(text)});
}

std::vector<server::records::LogLine> Tail::since(std::uint64_t after, std::size_t max) const {
  std::lock_guard lock(m_);
  std::vector<server::records::LogLine> out;
  for (const auto& l : lines_) {
    if (out.size() >= max) break;
    if (l.seq > after) out.push_back(l);
  }
  return out;
}

Tail& tail() {
  static Tail t(korvan::system_clock());
  return t;
}

void push(std::string_view level, std::string_view text) { tail().push(level, text); }

namespace {

// Needs no lock of its own, since Tail::push takes one.
class TailSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::info || msg.level == spdlog::level::off) return;
    const char* level = msg.level == spdlog::level::info ? "info" : msg.level == spdlog::level::warn ? "warn" : "error";
    push(level, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

void feed_from_log() {
  auto logger = spdlog::default_logger();
  // spdlog does not lock its list of sinks, so this must run before other threads log. A second
  // call would store each line twice.
  if (logger) logger->sinks().push_back(std::make_shared<TailSink>());
}

}  // namespace korvan::log_tail
