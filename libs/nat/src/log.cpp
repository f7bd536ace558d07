#include "log.hpp"

#include <spdlog/spdlog.h>

namespace korvan::nat::log {
namespace {

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  // A logger registered under the target (its own level) wins; otherwise the
  // default logger's sinks and level under the target's name.
  if (auto l = spdlog::get(std::string(target))) return l;
  auto d = spdlog::default_logger();
  if (!d || !d->should_log(spdlog::level::debug)) return nullptr;
  return d->clone(std::string(target));
}

}  // namespace

bool enabled(std::string_view target) {
  auto l = logger_for(target);
  return l && l->should_log(spdlog::level::debug);
}

void debug(std::string_view target, std::string_view message, std::string_view fields) {
  auto l = logger_for(target);
  if (!l || !l->should_log(spdlog::level::debug)) return;
  if (fields.empty())
    l->debug("{}", message);
  else
    l->debug("{} {}", message, fields);
}

}  // namespace korvan::nat::log
