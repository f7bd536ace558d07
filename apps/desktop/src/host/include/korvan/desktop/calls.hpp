#pragma once
// Administrative calls from the desktop, to the server on this PC or to a
// remembered one elsewhere, share one limit and one log of failures.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "korvan/base/json.hpp"

namespace korvan::desktop {

inline constexpr int kCallLimit = 4;
inline constexpr std::uintmax_t kCallLogLimit = 262144;

class CallLimit {
 public:
  explicit CallLimit(int places) : places_(places) {}
  void acquire();
  void release();
  int in_flight() const;

 private:
  mutable std::mutex m_;
  std::condition_variable free_;
  int places_, taken_ = 0;
};

// The process-wide limit of kCallLimit calls at once.
CallLimit& call_limit();

// Holds one place of a limit for its lifetime, also when the call fails.
class CallPlace {
 public:
  explicit CallPlace(CallLimit& limit = call_limit()) : limit_(limit) { limit_.acquire(); }
  ~CallPlace() { limit_.release(); }
  CallPlace(const CallPlace&) = delete;
  CallPlace& operator=(const CallPlace&) = delete;

 private:
  CallLimit& limit_;
};

// Appends "{time} UTC  {cmd}: {failure}" to bossroom-calls.log in the desktop
// data folder; never fails its caller.
void log_failed_call(const json::Value& command, std::string_view failure);
// The same into a given log, at a given time (seconds since 1970).
void log_failed_call(const std::filesystem::path& log, const json::Value& command, std::string_view failure,
                     std::uint64_t unix_s);

}  // namespace korvan::desktop
