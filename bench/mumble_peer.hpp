/*
 * Measures how many voice packets the server delivers, how late they arrive and what CPU time that
 * takes. run() starts the server, logs the users in one after another, then works with one thread
 * for the control channels, one that speaks and several that receive. The speaker puts its clock
 * into the payload and seals the packet; a receiver opens the forwarded copy and stores the age of
 * that clock in the User it belongs to. The threads hold references and raw pointers to the users,
 * so run() joins them before it frees the users and stops the server.
 */
#pragma once
// The reference self-hosted voice server, Debian's mumble-server (murmurd),
// under the same load as Korvan's forwarding benchmark: its own TLS control
// channel (Version, Authenticate, then CryptSetup and ServerSync in its
// type-and-length framing of protobuf messages) and its UDP voice path,
// sealed with its OCB2-AES128 scheme. The server runs on loopback from an ini
// of its own in a temporary folder, pinned to the server CPUs; its CPU time
// comes from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_usage.hpp"

namespace korvan::bench::mumble {

inline constexpr const char* kServerProgram = "/usr/sbin/murmurd";

// Tests for an executable at the fixed path, so a caller can find out before run() whether there
// is a server to start.
inline bool installed() { return ::access(kServerProgram, X_OK) == 0; }

// forwarded counts deliveries, not sends: one spoken packet that reaches nine listeners adds nine.
// cpu is in seconds.
struct Figures {
  std::uint64_t forwarded = 0;
  double cpu = 0;
  double p50_ms = 0, p99_ms = 0;
  std::string failure;  // empty when the run went through
};

namespace detail {

using Block = std::array<std::uint8_t, 16>;

// Sender and receivers share this process and this clock, so the difference of two readings is a
// true one-way delay.
inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- the protocol's variable-length integers ----

inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // The leading bits of the first byte give the length and the value follows with its high byte
  // first: 300 is 0x012C and becomes 0x81 0x2C.
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x200000) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (v >> 16)));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x10000000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (v >> 24)));
    for (int s = 16; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  } else {
    // From 2^28 on the full eight-byte form is used, nine bytes in all. The reader below also
    // knows the four-byte form, which this writer does not produce.
    out.push_back(0xF4);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
}

// Reads one at p, advancing it; nullopt past the end.
inline std::optional<std::uint64_t> get_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  if (p >= end) return std::nullopt;
  const std::uint8_t b = *p++;
  // v starts as the value bits of the first byte. The remaining length is checked before any byte
  // is read: for 0x81 0x2C, take(1, 1) gives (1 << 8) | 0x2C = 300.
  auto take = [&](int n, std::uint64_t v) -> std::optional<std::uint64_t> {
    if (end - p < n) return std::nullopt;
    for (int i = 0; i < n; ++i) v = (v << 8) | *p++;
    return v;
  };
  if ((b & 0x80) == 0) return b;
  if ((b & 0xC0) == 0x80) return take(1, b & 0x3F);
  if ((b & 0xE0) == 0xC0) return take(2, b & 0x1F);
  if ((b & 0xF0) == 0xE0) return take(3, b & 0x0F);
  if ((b & 0xFC) == 0xF0) return take(4, 0);
  if ((b & 0xFC) == 0xF4) return take(8, 0);
  // First bytes from 0xF8 up match none of the forms above and are refused.
  return std::nullopt;
}

// ---- protobuf, the few fields the load client needs ----

inline void pb_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Low seven bits first, the opposite order to put_varint: 300 becomes 0xAC 0x02. The two
  // encodings must not be mixed up, since control messages use this one and voice packets the
  // other.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void pb_uint(std::vector<std::uint8_t>& out, int field, std::uint64_t v) {
  // A key is the field number shifted by three plus the wire type. Type 0, a varint, adds nothing;
  // pb_bytes adds 2, so its field 1 has the key 0x0A.
  pb_varint(out, static_cast<std::uint64_t>(field) << 3);
  pb_varint(out, v);
}
inline void pb_bytes(std::vector<std::uint8_t>& out, int field, std::string_view s) {
  pb_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  pb_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Length-delimited fields of a message by number; the rest are skipped.
inline std::optional<std::string> pb_find_bytes(const std::vector<std::uint8_t>& m, int want) {
  // Returns the first match, which may be an empty string. nullopt stands for both a missing field
  // and a malformed message.
  std::size_t i = 0;
  auto varint = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (int shift = 0; i < m.size() && shift < 64; shift += 7) {
      const std::uint8_t b = m[i++];
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  };
  while (i < m.size()) {
    auto key = varint();
    if (!key) return std::nullopt;
    const int field = static_cast<int>(*key >> 3);
    switch (*key & 7) {
      case 0:
        if (!varint()) return std::nullopt;
        break;
      // A fixed-size field cut short moves i past the end; the loop condition then ends the
      // search.
      case 1: i += 8; break;
      case 5: i += 4; break;
      case 2: {
        auto len = varint();
        // varint() does not move i past the end, so the subtraction cannot wrap, and a length
        // larger than the rest is refused before the copy.
        if (!len || *len > m.size() - i) return std::nullopt;
        if (field == want) return std::string(m.begin() + static_cast<std::ptrdiff_t>(i),
                                              m.begin() + static_cast<std::ptrdiff_t>(i + *len));
        i += *len;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- OCB2 with AES-128, as the voice path seals its packets ----

class Aes {
 public:
  // One key in one direction, as a bare block cipher; the chaining is done by the OCB functions
  // below.
  Aes(const std::uint8_t* key, bool decrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    if (decrypt) EVP_DecryptInit_ex(ctx_, EVP_aes_128_ecb(), nullptr, key, nullptr);
    else EVP_EncryptInit_ex(ctx_, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // With padding on, decryption would hold back the last block. Off, each 16-byte update yields
    // its 16 bytes at once.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~Aes() { EVP_CIPHER_CTX_free(ctx_); }
  // The object owns its context, and a copy would free it a second time.
  Aes(const Aes&) = delete;
  Aes& operator=(const Aes&) = delete;
  // const, yet the call works through the shared context, so one Aes must not be used by two
  // threads at once. run() keeps to this: one thread seals, and a user's packets are opened by a
  // single receiver.
  Block operator()(const Block& in) const {
    Block out;
    int n = 0;
    EVP_CipherUpdate(ctx_, out.data(), &n, in.data(), 16);
    return out;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

inline Block x(const Block& a, const Block& b) {
  Block r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
  return r;
}
// Doubling in GF(2^128), big-endian.
inline void times2(Block& b) {
  // The top bit is read before the shift drops it, and comes back as the reduction 0x87 in the
  // last byte. A block of 0x80 followed by zeros becomes fifteen zeros and 0x87.
  const bool carry = b[0] & 0x80;
  for (int i = 0; i < 15; ++i) b[i] = static_cast<std::uint8_t>((b[i] << 1) | (b[i + 1] >> 7));
  b[15] = static_cast<std::uint8_t>((b[15] << 1) ^ (carry ? 0x87 : 0));
}
inline void times3(Block& b) {
  // 3b is 2b xor b, so the old value has to be kept before doubling overwrites it.
  Block t = b;
  times2(b);
  b = x(b, t);
}
inline Block length_block(std::size_t len) {
  Block b{};
  const std::uint64_t bits = len * 8;
  // The length in bits, big-endian in the last eight bytes: 3 bytes are 24 bits, so the final byte
  // is 0x18.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return b;
}

// Seals len bytes (no full block of them all zero, as voice never is).
inline Block ocb_encrypt(const Aes& enc, const std::uint8_t* plain, std::uint8_t* out, std::size_t len,
                         const Block& nonce) {
  Block delta = enc(nonce), checksum{}, blk;
  // Strictly greater, so the last 1 to 16 bytes go through the pad below even when they fill a
  // block. 40 bytes run as 16, 16 and 8; 32 bytes as 16 and 16.
  while (len > 16) {
    times2(delta);
    std::memcpy(blk.data(), plain, 16);
    const Block c = x(delta, enc(x(delta, blk)));
    std::memcpy(out, c.data(), 16);
    checksum = x(checksum, blk);
    plain += 16, out += 16, len -= 16;
  }
  times2(delta);
  const Block pad = enc(x(length_block(len), delta));
  // Starting from the pad leaves pad bytes behind a short plaintext, and they enter the checksum
  // too. ocb_decrypt rebuilds this same block, or the tags would differ.
  Block tmp = pad;
  std::memcpy(tmp.data(), plain, len);
  checksum = x(checksum, tmp);
  tmp = x(pad, tmp);
  std::memcpy(out, tmp.data(), len);
  // Tripling the offset sets the tag's block apart from the message blocks, which use doubled
  // offsets.
  times3(delta);
  return enc(x(delta, checksum));
}

inline Block ocb_decrypt(const Aes& enc, const Aes& dec, const std::uint8_t* in, std::uint8_t* plain,
                         std::size_t len, const Block& nonce) {
  // The block decryption serves full blocks alone; offsets, pad and tag use the encrypting cipher
  // in both directions. The plaintext is written before the tag is known, so the caller has to
  // compare the tag before using it.
  Block delta = enc(nonce), checksum{}, blk;
  while (len > 16) {
    times2(delta);
    std::memcpy(blk.data(), in, 16);
    const Block p = x(delta, dec(x(delta, blk)));
    std::memcpy(plain, p.data(), 16);
    checksum = x(checksum, p);
    in += 16, plain += 16, len -= 16;
  }
  times2(delta);
  const Block pad = enc(x(length_block(len), delta));
  // Zeros behind the ciphertext turn into pad bytes under the xor, which gives the block that the
  // sender put into its checksum.
  Block tmp{};
  std::memcpy(tmp.data(), in, len);
  tmp = x(tmp, pad);
  checksum = x(checksum, tmp);
  std::memcpy(plain, tmp.data(), len);
  times3(delta);
  return enc(x(delta, checksum));
}

// One direction's nonce: incremented per packet from its first byte on; the
// packet carries that byte and the first three of the tag.
struct Sealer {
  std::unique_ptr<Aes> enc;
  Block iv{};
  // out needs room for len + 4 bytes, the four being the header.
  std::size_t seal(const std::uint8_t* plain, std::size_t len, std::uint8_t* out) {
    // Stepping before sealing gives each packet a new nonce. The carry runs upwards from byte 0:
    // 0xFF becomes 0x00 and byte 1 goes up by one.
    for (auto& b : iv)
      if (++b) break;
    const Block tag = ocb_encrypt(*enc, plain, out + 4, len, iv);
    out[0] = iv[0];
    std::memcpy(out + 1, tag.data(), 3);
    return len + 4;
  }
};

struct Opener {
  std::unique_ptr<Aes> enc, dec;
  Block iv{};
  // Indexed by the nonce's first byte, holding the second byte of the last packet opened there. A
  // late packet whose pair is already recorded is a repeat.
  std::array<std::uint8_t, 256> history{};
  // The plain length, or nullopt for a packet that does not open.
  std::optional<std::size_t> open(const std::uint8_t* in, std::size_t len, std::uint8_t* plain) {
    if (len < 4) return std::nullopt;
    // Put back whenever a packet is refused, so a damaged one cannot shift the nonce and make the
    // following good ones fail.
    const Block saved = iv;
    const std::uint8_t ivbyte = in[0];
    bool restore = false;
    // The packet brings byte 0 itself, so these carry or borrow from byte 1 on. up stops at a byte
    // that did not wrap to zero, down at one that was not zero before.
    auto up = [&] {
      for (int i = 1; i < 16; ++i)
        if (++iv[i]) break;
    };
    auto down = [&] {
      for (int i = 1; i < 16; ++i)
        if (iv[i]--) break;
    };
    // The expected next packet. The cast lets 255 be followed by 0, the one case here in which the
    // byte gets smaller and the carry is needed.
    if (static_cast<std::uint8_t>(iv[0] + 1) == ivbyte) {
      if (ivbyte < iv[0]) up();
      iv[0] = ivbyte;
    } else {
      // Folds the distance into -128 to 128, the shorter way round. With iv[0] = 250 a packet
      // numbered 3 gives -247, then 9: ahead by nine and past the wrap, so up() runs. With 3 and
      // 250 swapped it is -9, a late packet from before the wrap, so down() runs.
      int diff = ivbyte - iv[0];
      if (diff > 128) diff -= 256;
      else if (diff < -128) diff += 256;
      // Late packets are accepted up to 29 steps back, and restore keeps them from moving the
      // nonce backwards. A distance of 0, the current packet again, falls through to the refusal.
      if (ivbyte < iv[0] && diff > -30 && diff < 0) {
        iv[0] = ivbyte;
        restore = true;
      } else if (ivbyte > iv[0] && diff > -30 && diff < 0) {
        iv[0] = ivbyte;
        down();
        restore = true;
      } else if (ivbyte > iv[0] && diff > 0) {
        iv[0] = ivbyte;
      } else if (ivbyte < iv[0] && diff > 0) {
        iv[0] = ivbyte;
        up();
      } else {
        return std::nullopt;
      }
      if (history[iv[0]] == iv[1]) {
        iv = saved;
        return std::nullopt;
      }
    }
    const Block tag = ocb_decrypt(*enc, *dec, in + 4, plain, len - 4, iv);
    if (std::memcmp(tag.data(), in + 1, 3) != 0) {
      iv = saved;
      return std::nullopt;
    }
    // Recorded while iv is still this packet's nonce; after the restore it would be that of the
    // newest packet.
    history[iv[0]] = iv[1];
    if (restore) iv = saved;
    return len - 4;
  }
};

// ---- the control channel ----

enum : std::uint16_t { kVersion = 0, kAuthenticate = 2, kPing = 3, kReject = 4, kServerSync = 5, kCryptSetup = 15 };

// Owns its sockets and TLS object; -1 and null mark what was not opened, so a login that fails
// halfway cleans up as well. SSL_set_fd leaves the socket with its owner, hence the separate close
// of tcp.
struct User {
  int tcp = -1, udp = -1;
  SSL* ssl = nullptr;
  Sealer out;
  Opener in;
  // Set by run() for the length of the window. Receivers open packets without it too, but store no
  // latency.
  std::atomic<bool> counting{false};
  std::mutex m;
  std::vector<std::int64_t> latency_ns;  // under m
  ~User() {
    if (ssl) SSL_free(ssl);
    if (tcp >= 0) ::close(tcp);
    if (udp >= 0) ::close(udp);
  }
};

inline bool send_message(SSL* ssl, std::uint16_t type, const std::vector<std::uint8_t>& body) {
  // Two bytes of type and four of length, both big-endian: a ping with a 5-byte body starts 00 03
  // 00 00 00 05.
  std::vector<std::uint8_t> m(6);
  m[0] = static_cast<std::uint8_t>(type >> 8), m[1] = static_cast<std::uint8_t>(type);
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) m[2 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  m.insert(m.end(), body.begin(), body.end());
  return SSL_write(ssl, m.data(), static_cast<int>(m.size())) == static_cast<int>(m.size());
}

inline bool read_exact(SSL* ssl, std::uint8_t* p, std::size_t n) {
  // SSL_read may return less than asked for, so it is repeated. This needs a blocking socket, as
  // it is during login; on a non-blocking one an empty buffer would look like a closed channel.
  while (n > 0) {
    const int got = SSL_read(ssl, p, static_cast<int>(n));
    if (got <= 0) return false;
    p += got, n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> read_message(SSL* ssl) {
  std::uint8_t h[6];
  if (!read_exact(ssl, h, 6)) return std::nullopt;
  const std::uint16_t type = static_cast<std::uint16_t>(h[0] << 8 | h[1]);
  const std::uint32_t len = std::uint32_t{h[2]} << 24 | std::uint32_t{h[3]} << 16 | std::uint32_t{h[4]} << 8 | h[5];
  // Bounds the length at 8 MiB before memory is set aside for it.
  if (len > (8u << 20)) return std::nullopt;
  std::vector<std::uint8_t> body(len);
  if (len > 0 && !read_exact(ssl, body.data(), len)) return std::nullopt;
  return std::make_pair(type, std::move(body));
}

// Everything the server sent a logged-in user since the last call, dropped.
inline void drain(SSL* ssl) {
  std::uint8_t buf[16384];
  // Ends when no more data is ready, so it must run on a non-blocking socket. On a blocking one it
  // would hang once the server falls silent.
  while (SSL_read(ssl, buf, sizeof buf) > 0) {
  }
}

// Returns an empty string on success and the reason otherwise. What was opened up to a failure
// stays in u for its destructor.
inline std::string log_in(User& u, SSL_CTX* ctx, std::uint16_t port, int n) {
  u.tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(u.tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "connect failed";
  const int on = 1;
  ::setsockopt(u.tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  u.ssl = SSL_new(ctx);
  SSL_set_fd(u.ssl, u.tcp);
  if (SSL_connect(u.ssl) != 1) return "TLS handshake failed";
  std::vector<std::uint8_t> version, auth;
  pb_uint(version, 1, (1u << 16) | (3u << 8) | 4u);
  pb_bytes(version, 2, "korvan bench");
  pb_bytes(version, 3, "Linux");
  pb_bytes(auth, 1, "bench-" + std::to_string(n));  // its default name rule takes no spaces
  pb_uint(auth, 5, 1);  // speaks Opus
  if (!send_message(u.ssl, kVersion, version) || !send_message(u.ssl, kAuthenticate, auth)) return "send failed";
  bool keyed = false;
  // Other messages may arrive between these and are ignored. ServerSync ends the login, and the
  // keys must have come before it.
  for (;;) {
    auto m = read_message(u.ssl);
    if (!m) return "control channel closed during login";
    if (m->first == kReject) return "login rejected: " + pb_find_bytes(m->second, 2).value_or("");
    if (m->first == kCryptSetup) {
      auto key = pb_find_bytes(m->second, 1), client = pb_find_bytes(m->second, 2),
           server = pb_find_bytes(m->second, 3);
      // The copies below take 16 bytes from both nonces, and AES-128 reads 16 from the key.
      if (!key || !client || !server || key->size() != 16 || client->size() != 16 || server->size() != 16)
        return "bad CryptSetup";
      const auto* k = reinterpret_cast<const std::uint8_t*>(key->data());
      u.out.enc = std::make_unique<Aes>(k, false);
      u.in.enc = std::make_unique<Aes>(k, false);
      u.in.dec = std::make_unique<Aes>(k, true);
      // The client nonce numbers what this side sends, the server nonce what it receives. Swapped,
      // the tags would not match.
      std::memcpy(u.out.iv.data(), client->data(), 16);
      std::memcpy(u.in.iv.data(), server->data(), 16);
      keyed = true;
    }
    if (m->first == kServerSync) break;
  }
  if (!keyed) return "no CryptSetup before ServerSync";
  // From here the control channel is only drained and kept alive.
  ::fcntl(u.tcp, F_SETFL, ::fcntl(u.tcp, F_GETFL) | O_NONBLOCK);
  u.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a local port. The connect then allows plain send() and recv()
  // and limits what is received to datagrams from the server.
  if (::bind(u.udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(u.udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return "UDP socket failed";
  // A UDP ping tells the server this user's voice address.
  std::vector<std::uint8_t> ping{0x20};
  // At most nine bytes, so the ping is at most ten and sealed fourteen, well inside the buffer.
  put_varint(ping, static_cast<std::uint64_t>(steady_ns()));
  std::uint8_t sealed[64];
  const auto len = u.out.seal(ping.data(), ping.size(), sealed);
  if (::send(u.udp, sealed, len, 0) < 0) return "UDP send failed";
  return {};
}

// ---- the server process ----

struct Server {
  // Holds no cleanup of its own: a started server must be handed to stop(), or its process and
  // folder remain.
  pid_t pid = 0;
  std::uint16_t port = 0;
  std::filesystem::path dir;
};

inline std::uint16_t free_port() {
  // A port free for both TCP and UDP, which the server binds alike.
  for (int attempt = 0; attempt < 32; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof sa;
    ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&sa), &l);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // getsockname has put the port that the kernel chose for TCP into sa, and the same number is
    // tried for UDP. After 32 misses the result is 0.
    const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(sa.sin_port);
  }
  return 0;
}

inline std::optional<Server> start(const cpu_set_t& cpus) {
  Server s;
  char templ[] = "/tmp/korvan-bench-mumble-XXXXXX";
  if (!::mkdtemp(templ)) return std::nullopt;
  s.dir = templ;
  s.port = free_port();
  {
    // The inner scope closes the stream, so the settings are on disk before the server is started.
    std::ofstream ini(s.dir / "server.ini");
    ini << "database=" << (s.dir / "server.sqlite").string() << "\n"
        << "logfile=" << (s.dir / "server.log").string() << "\n"
        << "pidfile=\n"
        << "host=127.0.0.1\n"
        << "port=" << s.port << "\n"
        << "users=2000\n"
        << "usersperchannel=0\n"
        << "serverpassword=\n"
        << "registerName=\n"
        << "bonjour=false\n"
        << "autobanAttempts=0\n"
        << "bandwidth=558000\n"
        << "timeout=60\n"
        << "messagelimit=1000\n"
        << "messageburst=10000\n"
        << "welcometext=\n";
  }
  // Started by root, it drops to its own system user, who must own the folder.
  if (::geteuid() == 0)
    if (const passwd* pw = ::getpwnam("mumble-server"))
      for (const auto& p : {s.dir, s.dir / "server.ini"})
        if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
          std::filesystem::remove_all(s.dir);
          return std::nullopt;
        }
  // fork copies the stdio buffer, so it is emptied first and pending output does not exist twice.
  std::fflush(stdout);
  s.pid = ::fork();
  // The CPU mask is set before execl because it survives the exec and then holds for the whole
  // server.
  if (s.pid == 0) {
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    const std::string ini = (s.dir / "server.ini").string();
    ::execl(kServerProgram, kServerProgram, "-fg", "-ini", ini.c_str(), nullptr);
    // Reached when execl fails. _Exit leaves without running the parent's exit handlers, and the
    // waitpid in the loop below notices the exit early, so the 30 seconds are not waited out.
    std::_Exit(127);
  }
  // Up once its control port takes connections (it makes its certificate first).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(t);
    if (up) return s;
    if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  std::filesystem::remove_all(s.dir);
  return std::nullopt;
}

// Waiting for the process before deleting means it can no longer write into the folder. The error
// code keeps a failed removal from throwing.
inline void stop(const Server& s) {
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

// Voice of `payload` bytes: the sender's clock in the first eight.
inline std::size_t voice_packet(std::uint64_t seq, std::size_t payload, std::uint8_t* out) {
  // The top three bits are the type, here 4, which sent_at checks for. With seq = 300 and payload
  // = 80 the header is 1 + 2 + 1 = 4 bytes and the packet 84. payload must be at least 8, to hold
  // the clock.
  std::vector<std::uint8_t> p{0x80};  // Opus, normal talking
  put_varint(p, seq);
  put_varint(p, payload);
  const std::size_t head = p.size();
  p.resize(head + payload, 0x5A);
  // Read after the packet is built but before it is sealed, so the measured delay includes the
  // sealing.
  const std::int64_t ts = steady_ns();
  std::memcpy(p.data() + head, &ts, sizeof ts);
  std::memcpy(out, p.data(), p.size());
  return p.size();
}

// The sender's clock from a forwarded voice packet (header, session,
// sequence, Opus length, payload).
inline std::optional<std::int64_t> sent_at(const std::uint8_t* p, std::size_t len) {
  const std::uint8_t* end = p + len;
  // Other packet types, such as ping replies, carry no clock of ours and are passed over.
  if (len < 1 || (p[0] >> 5) != 4) return std::nullopt;
  ++p;
  if (!get_varint(p, end) || !get_varint(p, end)) return std::nullopt;
  auto size = get_varint(p, end);
  if (!size || end - p < 8) return std::nullopt;
  std::int64_t ts;
  std::memcpy(&ts, p, sizeof ts);
  return ts;
}

}  // namespace detail

// `clients` users in the root channel, the first `senders` of them sending
// a voice packet every 20 ms for `window` after `warm_up`; the deliveries
// counted over the window against the server's CPU time.
// `in_phase`: the senders send together; otherwise they are spread over the 20 ms frame.
inline Figures run(int clients, int senders, std::size_t payload, const cpu_set_t& server_cpus,
                   std::chrono::milliseconds warm_up, std::chrono::milliseconds window, int receive_threads,
                   bool in_phase = true) {
  using namespace detail;
  Figures f;
  // Any failure before the threads start comes back as text in failure, with the figures left at
  // zero.
  auto server = start(server_cpus);
  if (!server) {
    f.failure = "the server did not start";
    return f;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The server makes its own certificate, which no authority vouches for, so checking it would
  // stop the login.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A User holds a mutex and an atomic and cannot be moved, and epoll keeps its address. Behind a
  // pointer it stays put while the vector grows.
  std::vector<std::unique_ptr<User>> users;
  for (int i = 0; i < clients && f.failure.empty(); ++i) {
    users.push_back(std::make_unique<User>());
    f.failure = log_in(*users.back(), ctx, server->port, i);
    // A new login makes the server send news to those already in. Reading it keeps their buffers
    // from filling up while the rest log in.
    for (auto& u : users)
      if (u->ssl && u->udp >= 0) drain(u->ssl);
  }
  if (!f.failure.empty()) {
    users.clear();
    SSL_CTX_free(ctx);
    stop(*server);
    return f;
  }

  std::atomic<bool> done{false};
  // The control channels: drained, and pinged now and then as the client does.
  std::thread control([&] {
    // The first ping goes out at once, then one every 5 seconds, far inside the 60-second timeout
    // in the ini. While this thread runs it alone touches the TLS objects, which two threads must
    // not use at once.
    auto next_ping = std::chrono::steady_clock::now();
    while (!done.load()) {
      const bool ping = std::chrono::steady_clock::now() >= next_ping;
      if (ping) next_ping += std::chrono::seconds(5);
      for (auto& u : users) {
        drain(u->ssl);
        if (ping) {
          std::vector<std::uint8_t> body;
          pb_uint(body, 1, static_cast<std::uint64_t>(steady_ns()));
          send_message(u->ssl, kPing, body);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Receivers: each thread opens the packets of its share of the users.
  std::vector<std::thread> receivers;
  for (int t = 0; t < receive_threads; ++t) {
    receivers.emplace_back([&, t] {
      const int ep = ::epoll_create1(0);
      // Deals the users out in turn: with 3 threads, thread 0 takes users 0, 3, 6 and so on. No
      // user belongs to two threads, so its Opener needs no lock.
      for (std::size_t i = static_cast<std::size_t>(t); i < users.size(); i += static_cast<std::size_t>(receive_threads)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = users[i].get();
        ::epoll_ctl(ep, EPOLL_CTL_ADD, users[i]->udp, &ev);
      }
      std::array<epoll_event, 64> evs;
      std::uint8_t buf[2048], plain[2048];
      while (!done.load()) {
        // The 50 ms limit lets the thread look at done even when no packets come.
        const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
        for (int k = 0; k < n; ++k) {
          auto* u = static_cast<User*>(evs[static_cast<std::size_t>(k)].data.ptr);
          for (;;) {
            const auto got = ::recv(u->udp, buf, sizeof buf, 0);
            if (got <= 0) break;
            // Taken before opening, so the receiver's own decryption does not count as delay.
            const auto at = steady_ns();
            // Opened even outside the window, because the nonce has to keep up with the server's;
            // the test of counting comes second for that reason.
            auto len = u->in.open(buf, static_cast<std::size_t>(got), plain);
            if (!len || !u->counting.load(std::memory_order_relaxed)) continue;
            auto ts = sent_at(plain, *len);
            if (!ts) continue;
            std::lock_guard lock(u->m);
            u->latency_ns.push_back(at - *ts);
          }
        }
      }
      ::close(ep);
    });
  }
  const auto start_at = std::chrono::steady_clock::now() + warm_up;
  const auto end_at = start_at + window;
  std::thread speak([&] {
    // Speaking starts at once and runs through the warm-up, so the window opens on a server
    // already under load.
    auto next = std::chrono::steady_clock::now();
    std::uint64_t seq = 0;
    std::uint8_t plain[2048], sealed[2048];
    while (next < end_at) {
      for (int i = 0; i < senders; ++i) {
        // With four senders they go at 0, 5, 10 and 15 ms of the frame.
        if (!in_phase) std::this_thread::sleep_until(next + std::chrono::milliseconds(20) * i / senders);
        auto& u = *users[static_cast<std::size_t>(i)];
        const auto len = voice_packet(seq, payload, plain);
        const auto n = u.out.seal(plain, len, sealed);
        (void)::send(u.udp, sealed, n, 0);
      }
      seq += 2;  // in frames of 10 ms, as its clients count
      // Adding to the planned time, not to the current one, keeps a late wake-up from slowing the
      // rate.
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_until(start_at);
  for (auto& u : users) u->counting.store(true);
  const double cpu0 = cpu_seconds(server->pid);
  std::this_thread::sleep_until(end_at);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last packets on their way
  const double cpu1 = cpu_seconds(server->pid);
  std::vector<std::int64_t> lat;
  for (auto& u : users) {
    u->counting.store(false);
    // Receivers are still running here, so the copy is made under the lock. A sample stored after
    // it is not counted.
    std::lock_guard lock(u->m);
    lat.insert(lat.end(), u->latency_ns.begin(), u->latency_ns.end());
  }
  // The speaker ends by itself at end_at; the other threads wait for done.
  speak.join();
  done.store(true);
  control.join();
  for (auto& r : receivers) r.join();
  f.forwarded = lat.size();
  f.cpu = cpu1 - cpu0;
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    // Positions in the sorted list: with 200 samples the median is number 100 and the 99th
    // percentile number 198, counted from 0. The division rounds down, so the index stays inside
    // the list.
    f.p50_ms = static_cast<double>(lat[lat.size() / 2]) / 1e6;
    f.p99_ms = static_cast<double>(lat[lat.size() * 99 / 100]) / 1e6;
  }
  users.clear();
  SSL_CTX_free(ctx);
  stop(*server);
  return f;
}

}  // namespace korvan::bench::mumble
