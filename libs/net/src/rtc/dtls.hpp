#pragma once
// DTLS 1.2 on GnuTLS with its records passed in and out as bytes: the
// server side of a browser peer, and the client side the tests use.
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"

namespace korvan::rtc {

inline constexpr unsigned kDtlsMtu = 1200;

// The record and handshake sequence numbers a ClientHello left, for the
// session made after its cookie held.
struct DtlsPrestate {
  unsigned record_seq = 0;
  unsigned hsk_read_seq = 0;
  unsigned hsk_write_seq = 0;
};

// The stateless cookie exchange (RFC 6347 4.2.1): a ClientHello proves its
// address by echoing a cookie made from it under a random key of ours.
class DtlsCookies {
 public:
  DtlsCookies();
  ~DtlsCookies();
  DtlsCookies(const DtlsCookies&) = delete;
  DtlsCookies& operator=(const DtlsCookies&) = delete;
  struct Verdict {
    std::optional<DtlsPrestate> proven;  // the cookie held
    Bytes hello_verify;                  // otherwise the HelloVerifyRequest to send
  };
  // `client` names the sender: its socket address bytes.
  Verdict check(ByteSpan client_hello, ByteSpan client) const;

 private:
  std::array<std::uint8_t, 32> key_{};
};

class Dtls {
 public:
  enum class Role { Server, Client };
  // Certificate and PKCS#8 key, DER. A peer's certificate is asked for and
  // never checked: the browser pins ours, we cannot know its own.
  // A server with `prestate` goes on from a ClientHello whose cookie held.
  static expected<std::unique_ptr<Dtls>, std::string> create(Role role, ByteSpan cert_der, ByteSpan key_der,
                                                             std::optional<DtlsPrestate> prestate = std::nullopt);
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  // One received datagram (one or more records).
  void receive(ByteSpan datagram);
  // Retransmits what the handshake waits for when its timer is due.
  void handle_timeout();
  // Until the handshake timer is due; none once connected.
  std::optional<std::chrono::milliseconds> timeout() const;
  std::optional<Bytes> take_output();
  std::optional<Bytes> take_data();
  // Encrypts one message into records; false when it cannot be sent.
  bool send(ByteSpan data);
  // close_notify.
  void close();

  bool connected() const { return connected_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  bool peer_closed() const { return peer_closed_; }
  std::optional<std::array<std::uint8_t, 32>> exporter(std::string_view label) const;
  // The SHA-256 of the peer's certificate, when it showed one.
  std::optional<std::array<std::uint8_t, 32>> peer_certificate_hash() const;

  struct Impl;

 private:
  explicit Dtls(std::unique_ptr<Impl> impl);
  void advance();
  void read_records();

  std::unique_ptr<Impl> impl_;
  bool started_ = false;  // a server waits for the first record
  bool connected_ = false;
  bool peer_closed_ = false;
  bool closed_ = false;
  std::string error_;
};

}  // namespace korvan::rtc
