#pragma once
// Identity keys of people kicked in the last 24 hours.
#include <chrono>
#include <string>
#include <unordered_map>

namespace korvan::server {

class KickedKeys {
 public:
  using Time = std::chrono::system_clock::time_point;
  // Forgets kicks 24 hours old or older, then remembers this one.
  void note(const std::string& key, Time now);
  bool recently(const std::string& key, Time now) const;
  std::size_t size() const { return kicked_.size(); }

 private:
  std::unordered_map<std::string, Time> kicked_;
};

}  // namespace korvan::server
