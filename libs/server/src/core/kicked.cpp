#include "korvan/server/core/kicked.hpp"

namespace korvan::server {
namespace {

// A kick time in the future counts as age 0.
bool expired(KickedKeys::Time at, KickedKeys::Time now) { return now > at && now - at >= std::chrono::hours(24); }

}  // namespace

void KickedKeys::note(const std::string& key, Time now) {
  std::erase_if(kicked_, [&](auto& item) { return expired(item.second, now); });
  kicked_[key] = now;
}

bool KickedKeys::recently(const std::string& key, Time now) const {
  auto k = kicked_.find(key);
  return k != kicked_.end() && !expired(k->second, now);
}

}  // namespace korvan::server
