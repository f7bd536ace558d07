/*
 * Sets up the process's default logger so that each event passes through one sink, which renames
 * it after its source module, drops it if that module's level is higher, and hands it to standard
 * output and the in-memory log. The module comes from the source path an event carries, and the
 * levels come from SPDLOG_LEVEL, read once during installation. Filtering happens in that sink
 * alone, so the logger in front of it must let everything through.
 */
#include "log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "korvan/base/utf8.hpp"
#include "korvan/server/core/log_tail.hpp"

namespace korvan::main {

namespace {

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
      {"off", spdlog::level::off}};
  for (auto [n, l] : kLevels)
    if (n == name) return l;
  return std::nullopt;
}

// Names each event after the module that logged it, filters it by that
// module, and hands it on.
class ModuleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ModuleSink(std::vector<spdlog::sink_ptr> next, LogFilter filter) : next_(std::move(next)), filter_(std::move(filter)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // An event logged without a source location has no file name; it then goes by its logger's
    // name, and the filter judges it by that name too.
    auto module = msg.source.filename ? module_of(msg.source.filename) : std::nullopt;
    std::string_view name = module ? std::string_view(*module) : std::string_view(msg.logger_name.data(), msg.logger_name.size());
    if (msg.level < filter_.level_for(name)) return;
    // The new event only borrows the name and the payload, so it is valid just until this call
    // returns.
    spdlog::details::log_msg named(msg.time, spdlog::source_loc{}, spdlog::string_view_t(name.data(), name.size()),
                                   msg.level, msg.payload);
    named.thread_id = msg.thread_id;
    for (auto& n : next_) n->log(named);
  }
  void flush_() override {
    for (auto& n : next_) n->flush();
  }

 private:
  std::vector<spdlog::sink_ptr> next_;
  LogFilter filter_;
};

}  // namespace

std::optional<std::string> module_of(std::string_view file) {
  // The last "libs/" counts, so a checkout under a folder that is itself called libs still works:
  // "/libs/x/libs/server/src/relay/task.cpp" gives korvan_server::relay.
  auto libs = file.rfind("libs/");
  if (libs == std::string_view::npos) return std::nullopt;
  auto rest = file.substr(libs + 5);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string module = "korvan_" + std::string(rest.substr(0, slash));
  rest.remove_prefix(slash + 1);
  // Files outside src/, such as headers under include/, get the library's name alone.
  if (!rest.starts_with("src/")) return module;
  rest.remove_prefix(4);
  if (auto folder = rest.find('/'); folder != std::string_view::npos) {
    auto name = rest.substr(0, folder);
    // The server's start-up code sits above its subsystems but keeps the
    // module name that log directives already select it by.
    if (module == "korvan_server" && name == "host") name = "core";
    module += "::" + std::string(name);
  }
  return module;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    // Emptying the text after the last item ends the loop. Empty items are skipped, so
    // "info,,korvan_base=debug" parses.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    auto level = level_named(eq == std::string_view::npos ? item : item.substr(eq + 1));
    // One unknown level refuses the whole text, not just its item.
    if (!level) return std::nullopt;
    // A bare level sets the default, the last one winning; "=debug" names no target and is
    // refused.
    if (eq == std::string_view::npos)
      f.fallback_ = *level;
    else if (eq == 0)
      return std::nullopt;
    else
      f.targets_.emplace_back(std::string(item.substr(0, eq)), *level);
  }
  return f;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view module) const {
  auto level = fallback_;
  std::size_t best = 0;
  for (const auto& [target, l] : targets_) {
    // The "::" test keeps a target from selecting a mere namesake: korvan_server selects
    // korvan_server::relay but not korvan_servers.
    bool selects = module == target || (module.starts_with(target) && module.substr(target.size()).starts_with("::"));
    // With ">=" the later of two directives for the same target wins.
    if (selects && target.size() >= best) {
      best = target.size();
      level = l;
    }
  }
  return level;
}

void install_log() {
  auto colour = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      ::isatty(STDOUT_FILENO) ? spdlog::color_mode::always : spdlog::color_mode::never);
  colour->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                     spdlog::pattern_time_type::utc));
  // The in-memory log gets the same events as standard output.
  auto collect = std::make_shared<spdlog::logger>("korvan");
  // The order matters: the collector is the default logger while feed_from_log runs, and its sinks
  // are copied only afterwards.
  spdlog::set_default_logger(collect);
  log_tail::feed_from_log();
  std::vector<spdlog::sink_ptr> next{colour};
  next.insert(next.end(), collect->sinks().begin(), collect->sinks().end());

  std::optional<LogFilter> filter;
  // A variable that is unset, not UTF-8 or does not parse falls back to "info" without a message.
  if (const char* text = std::getenv("SPDLOG_LEVEL"); text && valid_utf8(text)) filter = LogFilter::parse(text);
  if (!filter) filter = LogFilter::parse("info");
  auto logger = std::make_shared<spdlog::logger>("korvan", std::make_shared<ModuleSink>(std::move(next), *filter));
  // A new spdlog logger starts at info and would drop debug and trace events before the module
  // filter saw them.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

}  // namespace korvan::main
