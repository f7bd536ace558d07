#pragma once
// Argon2 password hashes in the PHC string form: making them, checking a
// candidate against one, and the few threads the server checks logins on.
// Each check maps its own memory and unmaps it when it ends, so that a burst
// of checks leaves nothing behind in the allocator's arenas.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::password {

// Argon2id v19, m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte hash, PHC text.
expected<std::string, server::Error> hash(std::string_view password);

// A stored hash, read: "$argon2id$v=19$m=…,t=…,p=…$salt$hash" (also argon2i
// and argon2d; version 19 when the field is absent, else 19 or 16).
struct Phc {
  enum class Type { d = 0, i = 1, id = 2 } type = Type::id;
  std::uint32_t version = 0x13;
  std::uint32_t m = 0, t = 0, p = 0;
  Bytes salt;
  Bytes hash;  // 10 to 64 bytes
};
std::optional<Phc> parse(std::string_view text);

// The candidate against a stored PHC text, in the caller's thread; any fault is false.
bool verify(std::string_view phc, std::string_view candidate);

// Checks off the io threads, `at_once` of them at a time, in the batch
// scheduling class at nice 19; the others wait their turn, each as long as
// its own caller waits. While other programs keep those checks from the CPU,
// as many helpers at the ordinary nice run the starved checks again and take
// the queued ones beside them.
class Checks {
 public:
  explicit Checks(std::size_t at_once = 2);
  ~Checks();
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;

  // Resumes on the caller's executor. A wait given up (cancelled) before its
  // turn costs no check, and one given up during it gives false at once.
  asio::awaitable<bool> verify(std::string phc, std::string candidate);
  // Any other check, on the same terms: its answer, or false when given up.
  asio::awaitable<bool> run(std::function<bool()> check);
  // A login's check, queued with its network's: the networks waiting take
  // turns, one check each, so a crowd of one network waits behind itself.
  // `started` tells a wait given up in the queue from a check cut short.
  struct Turn {
    bool ok = false;
    bool started = false;
  };
  asio::awaitable<Turn> verify_in_turn(std::string network, std::string phc, std::string candidate);
  // Any other check of a login, in the same turns.
  asio::awaitable<Turn> run_in_turn(std::string network, std::function<bool()> check);
  // run() checks in the caller's thread from now on: for a loop of fake
  // links that must see each answer before it turns again. Set before the
  // server is shared.
  void run_in_caller() { in_caller_ = true; }
  // Checks asked for whose answer has not come back yet.
  std::size_t pending() const;
  // Runs on the check's thread before each check; set before the server is
  // shared. Tests make checks slow with it.
  void set_before_check(std::function<void()> f);

 private:
  struct Shared;
  void post(std::string network, std::function<void()> task);

  const std::size_t at_once_;
  bool in_caller_ = false;
  // Kept by the checks' own tasks, which run on after a given-up wait.
  std::shared_ptr<Shared> shared_;
  // Started for the first check: most servers in tests check none.
  std::once_flag made_;
  std::vector<std::thread> workers_;
};

}  // namespace korvan::password
