#pragma once
// One QUIC stream's send and receive buffers, kept apart from the connection
// as ngtcp2 keeps them: bytes wait here until ngtcp2 has written them and the
// peer has acknowledged them, or until the reader takes them.
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic_types.hpp"

namespace korvan::quic::detail {

using ReadResult = Result<std::optional<Bytes>>;

class Stream {
 public:
  Stream(std::int64_t id, bool local) : id_(id), local_(local), bidi_(ngtcp2_is_bidi_stream(id) != 0) {}

  std::int64_t id() const { return id_; }
  bool local() const { return local_; }
  bool bidi() const { return bidi_; }

  // ---- receiving ----
  void received(const std::uint8_t* data, std::size_t len, bool fin);
  // Up to max bytes of the oldest data, or nothing when none is there.
  std::optional<Bytes> take(std::size_t max);
  // Drops what arrived and was not read; returns how many bytes that was.
  std::size_t drop_received();
  bool has_data() const { return !rx_.empty(); }
  bool rx_fin = false;       // the peer finished the stream
  bool rx_end_seen = false;  // the reader was told of the end
  bool rx_stopped = false;   // the reader gave up the stream
  std::optional<std::uint64_t> rx_reset;
  Completion<ReadResult> reader;
  std::size_t reader_max = 0;

  // ---- sending ----
  // Keeps the bytes until the peer acknowledges them; returns their count.
  std::uint64_t queue(Bytes data);
  // What the kept bytes cost: each chunk whole, its spare capacity with it,
  // until the peer acknowledged its last byte.
  std::size_t held() const { return tx_held_; }
  // Lets go of everything kept for sending, once none of it can go out any
  // more (the connection is closing); what was acknowledged stays as it was.
  void drop_send();
  // The bytes ngtcp2 has not written yet, as vectors; `fin` tells whether
  // those are the last ones and the end was asked for.
  std::size_t unwritten(std::span<ngtcp2_vec> out, bool& fin) const;
  // ngtcp2 wrote `n` bytes (and the end with them when `fin`). True when
  // nothing is left to write.
  bool advance(std::uint64_t n, bool fin);
  // Bytes given that ngtcp2 has not taken yet.
  bool data_waits() const { return !closed && !stop_code && tx_written_ < tx_end_; }
  bool nothing_to_write() const { return tx_written_ == tx_end_ && (!fin_requested || fin_sent); }
  // The peer acknowledged [offset, offset + len): returns how many bytes that newly covers.
  std::uint64_t acked(std::uint64_t offset, std::uint64_t len);
  // Bytes given but not acknowledged, counted as acknowledged or dropped now
  // that the stream is closed; returns their count.
  std::uint64_t close_send();
  bool all_acked() const { return fin_sent && tx_acked_ == tx_end_; }
  // Done sending: closed, stopped by the peer or delivered.
  bool quiet() const { return closed || stop_code.has_value() || all_acked(); }
  // What a wait for delivery reports.
  Result<void> delivery() const;

  // Reset and stop codes are WebTransport's, carried in HTTP/3's error space.
  bool webtransport = false;
  bool fin_requested = false, fin_sent = false;
  std::optional<std::uint64_t> stop_code;
  bool closed = false;  // ngtcp2 is done with it
  bool queued = false;  // in the connection's send list
  std::vector<Completion<Result<void>>> stopped_waiters;

 private:
  struct TxChunk {
    std::uint64_t offset;
    Bytes data;
  };
  const std::int64_t id_;
  const bool local_;
  const bool bidi_;
  Fifo<Bytes> rx_;
  std::size_t rx_front_ = 0;  // bytes of rx_.front() already taken
  Fifo<TxChunk> tx_;
  std::uint64_t tx_acked_ = 0, tx_written_ = 0, tx_end_ = 0;
  std::size_t tx_held_ = 0;
};

}  // namespace korvan::quic::detail
