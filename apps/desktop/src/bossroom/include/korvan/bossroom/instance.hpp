#pragma once
// One Boss Room per data folder: a lock held for the process's life and a
// socket on which a second start asks the running one to show its window.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::bossroom {

// SipHash-1-3 with both key halves zero.
std::uint64_t siphash13(std::string_view bytes);

// "" when KORVAN_DATA_DIR is unset; else "-" and 16 lower-case hex digits of
// the hash of its byte count (8 bytes, little-endian) followed by its bytes.
std::string instance_suffix(std::optional<std::string_view> data_dir_value);

// $XDG_RUNTIME_DIR when set and not empty, else the desktop data folder.
std::filesystem::path instance_folder(const std::filesystem::path& data_dir);

struct Instance {
  enum class Outcome { kFirst, kAlreadyRunning, kUnprotected };
  Outcome outcome = Outcome::kUnprotected;
  int lock_fd = -1;    // held until the process ends
  int listen_fd = -1;  // -1: no show listener
};

// Takes the lock in `folder`; a second start connects to the show socket once.
Instance claim_instance(const std::filesystem::path& folder, std::string_view suffix);

// Calls `show` once for every connection, until accepting fails. Never returns
// otherwise: the body of a thread of its own.
void show_listener(int listen_fd, const std::function<void()>& show);

}  // namespace korvan::bossroom
