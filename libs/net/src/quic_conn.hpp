#pragma once
// The QUIC connection core: one ngtcp2 connection, its phase, its streams and
// datagrams. It takes packets and the time from its caller and answers with
// packets (written into the host's batch) and the time it next wants to run;
// it owns no socket, no timer and no clock.
//
// Threads. A connection lives on its endpoint's strand, and every member not
// marked otherwise is the strand's alone: ngtcp2's object and its callbacks,
// the TLS session, the streams and their waiters, the send list, the held
// acknowledgements. (abandon() runs where the runtime ends, while none of
// its handlers runs: as good as the strand.) The calls marked "any thread"
// (the link's users, the send budget's cut) reach it only through
//  - atomics: the phase, the exporter, the datagram limits, the round trip
//    and the counts are written on the strand and read anywhere;
//    user_closed_ and asked_write_ are set anywhere and acted on by the
//    strand's next write-out;
//  - three mutexes, each over its own members, never two held at once and
//    none across a completion or a call to the host:
//      info_m_      info_, close_no_error_ (the first close recorded wins)
//      dgram_rx_m_  dgram_rx_, dgram_rx_bytes_, dgram_readers_ (datagrams
//                   published for the readers)
//      dgram_tx_m_  dgram_tx_, dgram_out_bytes_ (datagrams the senders queued)
//  - values set before the connection is shared and fixed after it: host_,
//    strand_, server_, transport_, cert_hash_, budget_share_.
// over() is the one test, from any thread, that no more operations are
// taken. A datagram reader tests it under dgram_rx_m_, and the strand marks
// the end before it takes the waiting readers under that lock, so none is
// left waiting.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "korvan/net/places.hpp"
#include "korvan/net/quic.hpp"
#include "quic_stream.hpp"
#include "tls_session.hpp"

namespace korvan::quic::detail {

class Conn;

// What a connection needs of its endpoint.
class ConnHost {
 public:
  virtual ~ConnHost() = default;
  virtual const Udp::endpoint& local_address() const = 0;
  // Keys the stateless-reset tokens of the connection ids handed out.
  virtual ByteSpan reset_secret() const = 0;
  // Held by each connection for as long as its TLS session lives.
  virtual std::shared_ptr<const ServerTls> server_tls() const = 0;
  virtual void route(const CidKey& cid, const std::shared_ptr<Conn>& c) = 0;
  virtual void unroute(const CidKey& cid) = 0;
  // The connection's peer address, counted while it is in use.
  virtual void peer_added(const Udp::endpoint& peer) = 0;
  virtual void peer_removed(const Udp::endpoint& peer) = 0;
  // Room for one packet of kMaxPacket bytes in the send batch; nullptr when full.
  virtual std::uint8_t* packet_room() = 0;
  virtual void packet_written(const Udp::endpoint& to, const std::optional<asio::ip::address>& local,
                              std::size_t len) = 0;
  // A packet outside the batch (a close answered again).
  virtual void send_now(const Udp::endpoint& to, const std::optional<asio::ip::address>& local, ByteSpan data) = 0;
  // The batch was full: c wants to write again once it has left.
  virtual void write_blocked(const std::shared_ptr<Conn>& c) = 0;
  // A server connection finished its handshake.
  virtual void established(const std::shared_ptr<Conn>& c) = 0;
  // Any thread: c has something to send.
  virtual void wake(const std::shared_ptr<Conn>& c) = 0;
  // c reached its end; the host lets it go.
  virtual void ended(const std::shared_ptr<Conn>& c) = 0;
  // Any thread: the runtime under the strand is gone, and nothing may be posted to it.
  virtual bool runtime_gone() const { return false; }
};

enum class Phase { handshaking, open, closing, draining, ended };
const char* phase_name(Phase p);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ConnHost& host, Strand strand, bool server, TransportConfig transport);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- set-up ----
  // Before init_client: check the server's certificate by its SHA-256, as a browser does.
  void pin_cert_hash(const std::array<std::uint8_t, 32>& hash) { cert_hash_ = hash; }
  Result<void> init_client(const Udp::endpoint& remote, std::optional<std::string> expected, const std::string& alpn,
                           ngtcp2_tstamp now);
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const Udp::endpoint& remote,
                           const std::optional<asio::ip::address>& local, ngtcp2_tstamp now);

  // ---- events (strand) ----
  void on_packet(ByteSpan data, const Udp::endpoint& from, const std::optional<asio::ip::address>& local,
                 ngtcp2_tstamp now);
  // Time to act: loss recovery, acknowledgements, keep-alive, idle time-out,
  // the end of the closing or draining period.
  void on_expiry(ngtcp2_tstamp now);
  // Writes what is due into the host's batch.
  void write_out(ngtcp2_tstamp now);
  // When the connection next wants on_expiry; kNever when it does not.
  ngtcp2_tstamp expiry() const;
  // The last write left data for later (congestion, pacing).
  bool send_waits() const { return send_waits_; }
  void close_app(std::uint32_t code, Bytes reason, ngtcp2_tstamp now);
  // The endpoint goes away: every waiter fails and the connection ends silently.
  void abandon();
  // Hands the datagrams of the latest packets to the readers, all at once.
  void deliver_datagrams();

  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  bool server() const { return server_; }
  const Strand& strand() const { return strand_; }
  // Any thread: see ConnHost::runtime_gone.
  bool runtime_gone() const { return host_.runtime_gone(); }
  const Udp::endpoint& remote() const { return remote_; }
  // Where the connection's first packet came from.
  const Udp::endpoint& first_address() const { return first_remote_; }
  const std::vector<CidKey>& cids() const { return cids_; }
  // What the host keeps about the connection.
  struct HostMarks {
    bool touched = false;            // in the next write pass
    bool accepted = false;           // handed to accept
    bool counted_out = false;        // no longer an unfinished handshake
    net::Places::Ticket place;  // its handshake place
    ngtcp2_tstamp scheduled = kNever;  // the host's timer entry for it
    std::atomic<bool> wake_queued{false};
  };
  HostMarks& marks() { return marks_; }
  // Once the handshake wait has completed.
  std::optional<identity::PublicKey> seen_server_key() const;

  // ---- link side (strand) ----
  void open_stream(bool bidi, Completion<Result<std::shared_ptr<Stream>>> done);
  void accept_stream(bool bidi, Completion<Result<std::shared_ptr<Stream>>> done);
  void stream_write(std::shared_ptr<Stream> s, Bytes data, Completion<Result<void>> done);
  void stream_finish(std::shared_ptr<Stream> s, Completion<Result<void>> done);
  void stream_stopped(std::shared_ptr<Stream> s, Completion<Result<void>> done);
  void stream_read(std::shared_ptr<Stream> s, std::size_t max, Completion<ReadResult> done);
  void stream_stop(std::shared_ptr<Stream> s);
  // Stops reading and resets sending, both with `code` as it goes on the wire.
  void stream_abort(std::shared_ptr<Stream> s, std::uint64_t code, bool read, bool write);
  void wait_handshake(Completion<Result<void>> done);

  // ---- link side (any thread) ----
  // The oldest received datagram, or a wait for the next one.
  void read_datagram(Completion<Result<Bytes>> done);
  Result<void> send_datagram(ByteSpan data);
  // The oldest received datagram, when one is waiting.
  std::optional<Bytes> take_datagram();
  // An application close; with `no_error`, a transport close without error
  // carrying the reason, which browsers take as a clean end.
  void close_from_user(std::uint32_t code, ByteSpan reason, bool no_error = false);
  // Counts what the connection holds for its peer against the server's budget;
  // on the strand, before the connection is handed out.
  void join_budget(SendBudget& budget);
  std::optional<CloseInfo> close_info() const;
  // No more operations: the connection is closing, draining or gone, or its user closed it.
  bool over() const { return phase() >= Phase::closing || user_closed_.load(std::memory_order_acquire); }
  std::size_t max_datagram_size() const;
  bool peer_window_full() const { return window_full_.load(std::memory_order_relaxed); }
  // Set before the connection is handed out; left once it ends.
  const std::shared_ptr<SendShare>& send_share() const { return budget_share_; }
  std::optional<std::chrono::microseconds> rtt() const;
  link::TransportStats transport_stats() const;
  std::optional<std::array<std::uint8_t, 32>> auth_exporter() const;

  // ngtcp2 callbacks.
  int on_handshake_completed();
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::optional<std::uint64_t> code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_stop_sending(std::int64_t id, std::uint64_t code);
  int on_extend_streams(bool bidi);
  int on_extend_stream_data(std::int64_t id);
  int on_datagram(const std::uint8_t* data, std::size_t len);
  int on_datagram_lost();
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_stateless_reset();
  ngtcp2_conn* raw() const { return conn_; }

 private:
  // The one place the phase changes.
  void enter(Phase next, ngtcp2_tstamp now);
  void record(CloseInfo info);
  // Ends with info; with a close packet (closing) when send_close, else silently (draining).
  void fail(CloseInfo info, bool send_close, int liberr, ngtcp2_tstamp now);
  bool write_close(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now);
  void attach(Session session, const ngtcp2_cid& scid);
  void release_tls();
  void add_cid(const std::uint8_t* data, std::size_t len);
  void fail_waiters();
  bool write_datagrams(ngtcp2_path_storage& ps, ngtcp2_tstamp now, bool finish, bool& stop, bool& open);
  bool write_streams(ngtcp2_path_storage& ps, ngtcp2_tstamp now, bool& stop);
  void commit(const ngtcp2_path_storage& ps, std::size_t n);
  std::shared_ptr<Stream> next_stream();
  void wake_stream(Stream& s);
  void refresh_limits();
  void queue_send(Stream& s);
  std::shared_ptr<Stream> make_stream(std::int64_t id, bool local);
  void try_open_waiters(bool bidi);
  void check_writers();
  void give_credit(Stream& s, std::size_t n);
  void settle_stopped(Stream& s);
  std::string ended_text() const;
  // A write for the streams or ngtcp2's own frames; a datagram asks for less.
  void schedule_write();

  ConnHost& host_;
  HostMarks marks_;  // the host's, on the strand; wake_queued any thread
  const Strand strand_;
  const bool server_;
  const TransportConfig transport_;
  ngtcp2_conn* conn_ = nullptr;
  TlsLink tls_link_{};
  std::optional<std::array<std::uint8_t, 32>> cert_hash_;  // set before the connection is shared
  // Declared before the session: its credentials outlive it.
  std::shared_ptr<const ServerTls> server_cfg_;
  Session tls_;
  std::unique_ptr<PinnedServerKey> pin_;
  Udp::endpoint remote_;
  Udp::endpoint first_remote_;
  std::optional<asio::ip::address> reply_local_;
  std::vector<CidKey> cids_;

  std::atomic<Phase> phase_{Phase::handshaking};  // written on the strand only
  ngtcp2_tstamp period_end_ = kNever;  // closing or draining until then
  Bytes close_packet_;                  // closing: answered to late packets
  std::atomic<bool> user_closed_{false};  // set anywhere; the strand sets it too as it closes
  bool close_no_error_ = false;           // set with info_, under info_m_
  mutable std::mutex info_m_;
  std::optional<CloseInfo> info_;  // under info_m_

  // Written on the strand, read anywhere; exporter_ before exporter_ok_ is set.
  std::array<std::uint8_t, 32> exporter_{};
  std::atomic<bool> exporter_ok_{false};
  std::atomic<std::size_t> dgram_max_{0};
  std::atomic<bool> peer_takes_datagrams_{false};
  std::atomic<std::int64_t> rtt_us_{-1};
  std::atomic<std::uint64_t> stat_dgrams_lost_{0};
  std::atomic<std::uint64_t> stat_dgrams_sent_{0};
  std::atomic<std::uint64_t> stat_bytes_received_{0};
  std::atomic<std::uint64_t> stat_bytes_sent_{0};

  Completion<Result<void>> handshake_waiter_;
  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
  Fifo<std::shared_ptr<Stream>> in_bidi_, in_uni_;
  Fifo<Completion<Result<std::shared_ptr<Stream>>>> accept_bidi_, accept_uni_, open_bidi_, open_uni_;
  Fifo<std::int64_t> send_list_;
  std::uint64_t unacked_ = 0;  // against the send window
  // What the streams keep for sending (Stream::held), against the budget:
  // a chunk the peer took most of is still held whole.
  std::size_t send_held_ = 0;
  std::shared_ptr<SendShare> budget_share_;  // set before the connection is shared
  // Written on the strand after each write; read from any thread.
  std::atomic<bool> window_full_{false};
  void note_window_full();
  // s held `before` until now; `took`: its peer acknowledged some of it.
  void held_changed(std::size_t before, const Stream& s, bool took = false) {
    send_held_ = send_held_ - std::min(send_held_, before) + s.held();
    if (!budget_share_ || (!took && send_held_ == reported_held_)) return;
    reported_held_ = send_held_;
    if (took)
      budget_share_->took(send_held_);
    else
      budget_share_->set(send_held_);
  }
  std::size_t reported_held_ = 0;
  void drop_sends();
  Fifo<std::pair<std::shared_ptr<Stream>, Completion<Result<void>>>> writers_;
  bool send_waits_ = false;
  // Acknowledgements of datagram packets wait until then, or for kAckThreshold packets.
  ngtcp2_tstamp ack_held_until_ = kNever;
  std::size_t ack_held_packets_ = 0;
  bool rx_stream_data_ = false;  // the packet being read carried stream data
  // What was asked since the last write-out: datagrams, or the whole pass. Set anywhere.
  static constexpr std::uint8_t kAskedDatagrams = 1, kAskedAll = 2;
  std::atomic<std::uint8_t> asked_write_{0};
  // ngtcp2 may have more than the datagrams to write: since its last pass
  // ran dry a packet was read, a timer ran or a stream asked. Otherwise a
  // write-out of voice alone makes no stream pass and no window walk.
  bool full_write_ = true;
  void hold_ack(bool datagrams, ngtcp2_tstamp now);
  bool acks_held(ngtcp2_tstamp now);

  // Received datagrams: collected on the strand while packets are read, then
  // published to the readers under one lock.
  std::vector<Bytes> dgram_in_;
  std::mutex dgram_rx_m_;
  Fifo<Bytes> dgram_rx_;                           // under dgram_rx_m_
  std::size_t dgram_rx_bytes_ = 0;                 // under dgram_rx_m_
  Fifo<Completion<Result<Bytes>>> dgram_readers_;  // under dgram_rx_m_
  // Datagrams to send: senders fill dgram_tx_ under the lock; the strand swaps
  // it for dgram_out_ and writes from there.
  std::mutex dgram_tx_m_;
  DatagramQueue dgram_tx_;  // under dgram_tx_m_
  std::size_t dgram_out_bytes_ = 0;  // under dgram_tx_m_: what dgram_out_ held at the last write
  DatagramQueue dgram_out_;
};

}  // namespace korvan::quic::detail
