#pragma once
// The QUIC engine: one endpoint on one datagram socket, its connections and
// their streams. Everything here lives on the endpoint's strand; the only
// things touched from other threads are marked atomic or sit behind a lock.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "completion.hpp"
#include "korvan/net/quic.hpp"
#include "tls_session.hpp"

namespace korvan::quic::detail {

using net::detail::Completion;
using Strand = asio::strand<asio::any_io_executor>;
using link::CloseInfo;

ngtcp2_tstamp now_ts();

// The largest UDP payload a connection sends.
inline constexpr std::size_t kMaxPacket = 1452;

// A connection ID as the routing key: no allocation per lookup.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  std::uint8_t len = 0;
  CidKey() = default;
  CidKey(const std::uint8_t* d, std::size_t n) : len(static_cast<std::uint8_t>(std::min(n, data.size()))) {
    std::copy_n(d, len, data.begin());
  }
  bool operator==(const CidKey& o) const {
    return len == o.len && std::equal(data.begin(), data.begin() + len, o.data.begin());
  }
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data.data()), k.len));
  }
};

// Datagrams in order, packed into one buffer, so that a queue that has grown
// once takes more without allocating.
class DatagramQueue {
 public:
  void push(ByteSpan d) {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    ends_.push_back(bytes_.size());
  }
  bool empty() const { return head_ == ends_.size(); }
  std::size_t size() const { return ends_.size() - head_; }
  // Bytes of the datagrams still queued.
  std::size_t bytes() const { return bytes_.size() - start(head_); }
  ByteSpan front() const { return ByteSpan(bytes_.data() + start(head_), ends_[head_] - start(head_)); }
  void pop() {
    if (++head_ == ends_.size()) clear();
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
    head_ = 0;
  }
  void swap(DatagramQueue& o) noexcept {
    bytes_.swap(o.bytes_);
    ends_.swap(o.ends_);
    std::swap(head_, o.head_);
  }

 private:
  std::size_t start(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  Bytes bytes_;
  std::vector<std::size_t> ends_;
  std::size_t head_ = 0;
};

class Conn;
class EndpointCore;

// A FIFO of byte strings on one vector: once grown, it takes and gives
// without allocating (std::deque allocates a block every few entries).
class BytesFifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  Bytes& front() { return items_[head_]; }
  void push_back(Bytes b) {
    if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(b));
  }
  void pop_front() {
    items_[head_++] = Bytes();
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }
  void push_front(Bytes b) {
    if (head_ > 0)
      items_[--head_] = std::move(b);
    else
      items_.insert(items_.begin(), std::move(b));
  }

 private:
  std::vector<Bytes> items_;
  std::size_t head_ = 0;
};

using ReadResult = Result<std::optional<Bytes>>;

struct TxChunk {
  std::uint64_t offset;
  Bytes data;
};

struct Stream {
  std::int64_t id = -1;
  bool local = false;
  bool bidi = false;
  // receiving
  std::deque<Bytes> rx;
  std::size_t rx_front = 0;  // bytes of rx.front() already taken
  bool rx_fin = false;
  bool rx_end_seen = false;
  bool rx_stopped = false;
  std::optional<std::uint64_t> rx_reset;
  Completion<ReadResult> reader;
  std::size_t reader_max = 0;
  // sending
  std::deque<TxChunk> tx;
  std::uint64_t tx_acked = 0, tx_written = 0, tx_end = 0;
  bool fin_requested = false, fin_sent = false;
  std::optional<std::uint64_t> stop_code;
  bool closed = false;  // ngtcp2 is done with it
  bool queued = false;  // in the connection's send list
  std::vector<Completion<Result<void>>> stopped_waiters;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<EndpointCore> ep, bool server);
  ~Conn();

  // Set-up (strand).
  Result<void> init_client(const Udp::endpoint& remote, std::optional<std::string> expected, const ClientOptions& o);
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const Udp::endpoint& remote,
                           const std::optional<asio::ip::address>& local);
  // The TLS session, keep-alive and the routing of our connection id.
  void attach(Session session, const ngtcp2_cid& scid);

  // Strand operations.
  void on_packet(ByteSpan data, const Udp::endpoint& from, const std::optional<asio::ip::address>& local);
  // Hands the datagrams of the latest packets to the readers, all at once.
  void deliver_datagrams();
  void write_out();
  void update_timer();
  void schedule_flush();
  void stop_timer();
  void close_app(std::uint32_t code, Bytes reason);
  void fail(CloseInfo info, bool send_close, int liberr);
  // Writes the CONNECTION_CLOSE for ccerr, keeps it for late packets and sends it once.
  void send_close_packet(const ngtcp2_connection_close_error& ccerr);

  // Link side, each posted to the strand.
  void open_stream(bool bidi, Completion<Result<std::shared_ptr<Stream>>> done);
  void accept_stream(bool bidi, Completion<Result<std::shared_ptr<Stream>>> done);
  void stream_write(std::shared_ptr<Stream> s, Bytes data, Completion<Result<void>> done);
  void stream_finish(std::shared_ptr<Stream> s, Completion<Result<void>> done);
  void stream_stopped(std::shared_ptr<Stream> s, Completion<Result<void>> done);
  void stream_read(std::shared_ptr<Stream> s, std::size_t max, Completion<ReadResult> done);
  void stream_stop(std::shared_ptr<Stream> s);
  void wait_handshake(Completion<Result<void>> done);

  // Any thread.
  // The oldest received datagram, or a wait for the next one.
  void read_datagram(Completion<Result<Bytes>> done);
  Result<void> send_datagram(ByteSpan data);
  // The oldest received datagram, when one is waiting.
  std::optional<Bytes> take_datagram();
  void close_from_user(std::uint32_t code, ByteSpan reason);
  std::optional<CloseInfo> close_info() const;
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  std::shared_ptr<EndpointCore> ep;
  Strand strand;
  const bool server;
  ngtcp2_conn* conn = nullptr;
  Session tls;
  ngtcp2_crypto_conn_ref ref{};
  std::unique_ptr<PinnedServerKey> pin;
  Udp::endpoint remote;
  std::optional<asio::ip::address> reply_local;
  std::vector<CidKey> cids;
  TransportConfig transport;
  bool touched = false;
  bool handshake_done = false;
  bool accepted_queued = false;
  bool draining = false;
  std::array<std::uint8_t, 32> exporter{};
  bool exporter_ok = false;
  std::atomic<std::size_t> dgram_max{0};
  std::atomic<bool> peer_takes_datagrams{false};
  std::atomic<std::int64_t> rtt_us{-1};
  // Written on the strand, read from anywhere.
  std::atomic<std::uint64_t> stat_dgrams_lost{0};
  std::atomic<std::uint64_t> stat_dgrams_sent{0};
  std::atomic<std::uint64_t> stat_bytes_received{0};
  std::atomic<std::uint64_t> stat_bytes_sent{0};
  std::atomic<bool> flush_queued{false};  // in the endpoint's flush_soon list

  // ngtcp2 callbacks.
  int on_handshake_completed();
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_stop_sending(std::int64_t id, std::uint64_t code);
  int on_extend_streams(bool bidi);
  int on_extend_stream_data(std::int64_t id);
  int on_datagram(const std::uint8_t* data, std::size_t len);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  void on_stateless_reset();

 private:
  void finish_end();
  void wake_stream(Stream& s);
  void refresh_limits();
  void queue_send(Stream& s);
  std::shared_ptr<Stream> make_stream(std::int64_t id, bool local);
  void try_open_waiters(bool bidi);
  void check_writers();
  void give_credit(Stream& s, std::size_t n);
  bool stream_quiet(const Stream& s) const;
  Result<void> delivery(const Stream& s) const;
  void settle_stopped(Stream& s);
  std::string ended_text() const;
  void start_drain();

  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;  // when the armed timer fires; UINT64_MAX: not armed
  bool send_waits_ = false;              // the last write left data for later (congestion, pacing)
  std::atomic<bool> ended_{false};
  mutable std::mutex info_m_;
  std::optional<CloseInfo> info_;

  bool close_sent_ = false;
  Bytes close_packet_;

  Completion<Result<void>> handshake_waiter_;
  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> in_bidi_, in_uni_;
  std::deque<Completion<Result<std::shared_ptr<Stream>>>> accept_bidi_, accept_uni_, open_bidi_, open_uni_;
  std::deque<std::int64_t> send_list_;
  // Received datagrams: collected on the strand while packets are read, then
  // published to the readers under one lock.
  std::vector<Bytes> dgram_in_;
  std::mutex dgram_rx_m_;
  BytesFifo dgram_rx_;
  std::size_t dgram_rx_bytes_ = 0;
  std::deque<Completion<Result<Bytes>>> dgram_readers_;  // under dgram_rx_m_
  // Datagrams to send: senders fill dgram_tx_ under the lock; the strand swaps
  // it for dgram_out_ and writes from there.
  std::mutex dgram_tx_m_;
  DatagramQueue dgram_tx_;
  std::size_t dgram_out_bytes_ = 0;  // under dgram_tx_m_: what dgram_out_ held at the last write
  DatagramQueue dgram_out_;
  std::uint64_t unacked_ = 0;
  std::deque<std::pair<std::shared_ptr<Stream>, Completion<Result<void>>>> writers_;
};

// One packet of the send batch; the packets lie back to back in one buffer,
// so that a run of them to one peer leaves as one segmented send.
struct TxPacket {
  Udp::endpoint dest;
  std::optional<asio::ip::address> local;
  std::size_t offset = 0;
  std::size_t len = 0;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(std::shared_ptr<DatagramSocket> socket, bool server);
  ~EndpointCore();

  void start();
  void add_handle();
  void drop_handle();
  // Strand.
  void register_cid(const CidKey& cid, const std::shared_ptr<Conn>& c);
  void unregister_cid(const CidKey& cid);
  void remove_conn(const std::shared_ptr<Conn>& c);
  void add_peer(const Udp::endpoint& e);
  void remove_peer(const Udp::endpoint& e);
  bool is_peer(const Udp::endpoint& e) const;
  void handshake_completed(const std::shared_ptr<Conn>& c);
  void accept(Completion<Result<Link>> done);
  void close_all(std::uint32_t code, Bytes reason);
  // Closes every connection, ends the waiting accepts and takes no new
  // connections; the socket stays open for the closing exchanges.
  void stop_serving(std::uint32_t code, Bytes reason);
  void touch(const std::shared_ptr<Conn>& c);
  // Any thread: c has something to send. One strand pass writes every
  // connection that asked before it ran, and their packets leave together.
  void flush_soon(std::shared_ptr<Conn> c);

  // Sending: packets go into one batch that leaves with one system call.
  // Room for one packet of kMaxPacket bytes; nullptr when the batch is full.
  std::uint8_t* next_packet();
  void commit_packet(const Udp::endpoint& dest, const std::optional<asio::ip::address>& local, std::size_t len);
  void send_now(const Udp::endpoint& dest, const std::optional<asio::ip::address>& local, ByteSpan data);
  void flush_tx();
  void want_write(const std::shared_ptr<Conn>& c);

  Strand strand;
  std::shared_ptr<DatagramSocket> socket;
  const bool server;
  Udp::endpoint local;
  std::shared_ptr<ServerTls> tls;
  ServerOptions options;
  std::array<std::uint8_t, 32> secret{};
  std::atomic<std::size_t> conn_count{0};
  std::shared_ptr<Conn> client_conn;  // the one connection of a client endpoint
  // Asked for each validated new peer before any handshake; false refuses it.
  std::function<bool(const Udp::endpoint&)> admit;

 private:
  void wait_readable();
  void on_readable(std::error_code ec);
  void handle_datagram(ByteSpan data, const Udp::endpoint& from, const std::optional<asio::ip::address>& local);
  void accept_new(ByteSpan data, const Udp::endpoint& from, const std::optional<asio::ip::address>& local);
  void process_touched();
  void post_process();
  void shutdown();

  std::unordered_map<CidKey, std::shared_ptr<Conn>, CidHash> by_cid_;
  std::unordered_map<Udp::endpoint, int, direct::EndpointHash, direct::EndpointEq> peers_;
  std::vector<std::shared_ptr<Conn>> touched_;
  std::vector<std::shared_ptr<Conn>> processing_;
  bool process_posted_ = false;
  std::mutex pending_m_;
  std::vector<std::shared_ptr<Conn>> pending_;  // under pending_m_: asked flush_soon
  bool pending_posted_ = false;                 // under pending_m_
  std::vector<std::shared_ptr<Conn>> pending_work_;
  std::vector<std::shared_ptr<Conn>> want_write_;
  std::deque<std::shared_ptr<Conn>> accept_queue_;
  std::deque<Completion<Result<Link>>> accept_waiters_;
  std::vector<TxPacket> tx_;
  Bytes tx_buf_;
  std::size_t tx_count_ = 0;
  std::size_t tx_used_ = 0;  // bytes of tx_buf_ in use
  bool tx_blocked_ = false;
  std::vector<Bytes> rx_bufs_;
  std::vector<RecvSlot> rx_slots_;
  std::atomic<int> handles_{0};
  bool closed_ = false;
  bool serving_ = true;
  bool reading_ = false;
};

// The Link over one QUIC connection.
std::shared_ptr<link::detail::LinkImpl> make_quic_link(std::shared_ptr<Conn> conn);

}  // namespace korvan::quic::detail
