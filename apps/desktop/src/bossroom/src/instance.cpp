/*
 * Makes sure that one Boss Room runs per data folder. The file lock alone decides who is first;
 * the socket beside it only carries the wish to show the window. The suffix, a hash of the data
 * folder setting, keeps the names of different folders apart when they share one runtime folder.
 * The first process keeps its lock descriptor open for life and hands the listening socket to
 * show_listener, while a later one connects once and is told that another is running.
 */
#include "korvan/bossroom/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvan::bossroom {

namespace {

// b must be from 1 to 63: a shift by 64 would be undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  // The initial words with a zero key.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // One round per word is the 1 in SipHash-1-3; the three closing rounds are in siphash13.
  void word(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

bool sockaddr_for(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string p = path.string();
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the ending zero, which the memset has already put there. A longer
  // path is refused, not cut, since a cut one could name another socket.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(p[i + k]) << (8 * k);
    s.word(m);
  }
  // The last word holds the 0 to 7 bytes left over and, in its top byte, the length modulo 256.
  // Ten bytes make one full word, then one with bytes 8 and 9 at the bottom and 10 at the top.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t(p[i + k]) << (8 * k);
  s.word(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string instance_suffix(std::optional<std::string_view> data_dir_value) {
  // Unset gives no suffix, but a value that is set and empty still gets "-" and 16 digits.
  if (!data_dir_value) return {};
  std::string fed;
  const std::uint64_t len = data_dir_value->size();
  for (int k = 0; k < 8; ++k) fed.push_back(static_cast<char>((len >> (8 * k)) & 0xff));
  fed.append(*data_dir_value);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "-";
  const std::uint64_t h = siphash13(fed);
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xf]);
  return out;
}

std::filesystem::path instance_folder(const std::filesystem::path& data_dir) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
  return data_dir;
}

Instance claim_instance(const std::filesystem::path& folder, std::string_view suffix) {
  Instance out;
  const std::string name(suffix);
  const auto lock_path = folder / ("KorvanBossRoom" + name + ".lock");
  const auto socket_path = folder / ("KorvanBossRoomShow" + name);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Close-on-exec, or a program started from here would inherit the descriptor and could hold the
  // lock after this process has ended.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return out;
  sockaddr_un addr{};
  const bool addressable = sockaddr_for(socket_path, addr);
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // Read before close, which may change errno. Only EWOULDBLOCK means that another holds the
    // lock; other failures leave the outcome kUnprotected.
    const bool taken = errno == EWOULDBLOCK;
    if (!taken) {
      ::close(lock);
      return out;
    }
    ::close(lock);
    out.outcome = Instance::Outcome::kAlreadyRunning;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      // The connection itself is the message, and no bytes follow. A failure is ignored: the other
      // process runs even if it does not listen.
      if (addressable) (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(s);
    }
    return out;
  }
  // From here on the lock is held, so a socket that cannot be set up costs only the show requests;
  // listen_fd then stays -1.
  out.outcome = Instance::Outcome::kFirst;
  out.lock_fd = lock;
  if (!addressable) return out;
  // Left by a holder that was killed: the lock says none listens on it now.
  ::unlink(socket_path.c_str());
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return out;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
    ::close(s);
    return out;
  }
  ::chmod(socket_path.c_str(), 0600);
  out.listen_fd = s;
  return out;
}

void show_listener(int listen_fd, const std::function<void()>& show) {
  for (;;) {
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A signal or a client that has already gone says nothing about the listening socket, so
      // accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ::close(c);
    show();
  }
}

}  // namespace korvan::bossroom
