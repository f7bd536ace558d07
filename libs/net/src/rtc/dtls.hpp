#pragma once
// DTLS 1.2 on GnuTLS with its records passed in and out as bytes: the
// server side of a browser peer, and the client side the tests use.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"

namespace korvan::rtc {

inline constexpr unsigned kDtlsMtu = 1200;

class Dtls {
 public:
  enum class Role { Server, Client };
  // Certificate and PKCS#8 key, DER. A peer's certificate is asked for and
  // never checked: the browser pins ours, we cannot know its own.
  static expected<std::unique_ptr<Dtls>, std::string> create(Role role, ByteSpan cert_der, ByteSpan key_der);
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
