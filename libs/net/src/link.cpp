#include "coro_warnings.hpp"
#include "korvan/net/link.hpp"

namespace korvan::link {

std::optional<std::string> close_reason(const Link& l) {
  auto info = l.impl().close_info();
  if (!info) return std::nullopt;
  return info->text;
}

asio::awaitable<void> stopped(const SendStream& s) { (void)co_await s.impl().delivered(); }

}  // namespace korvan::link
