#pragma once
// The QUIC endpoint: one datagram socket, the routing of packets to
// connections by connection id, address validation with Retry, the limits on
// unfinished handshakes, and the send batch. Its driver (quic_driver.cpp)
// owns the socket waits, the one timer of all its connections and the clock.
// Everything runs on the endpoint's strand unless marked.
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "korvan/base/clock.hpp"
#include "korvan/net/fair_queue.hpp"
#include "korvan/net/places.hpp"
#include "korvan/net/teardown.hpp"
#include "quic_conn.hpp"

namespace korvan::quic::detail {

// One packet of the send batch; the packets lie back to back in one buffer,
// so that a run of them to one peer leaves as one segmented send.
struct TxPacket {
  Udp::endpoint dest;
  std::optional<asio::ip::address> local;
  std::size_t offset = 0;
  std::size_t len = 0;
};

class EndpointCore final : public ConnHost,
                           public net::Abandonable,
                           public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(std::shared_ptr<net::DatagramSocket> socket, bool server, std::shared_ptr<korvan::Clock> clock);
  ~EndpointCore() override;

  // Starts reading and enrols with the runtime's Teardown.
  void start();
  // The runtime goes: every connection ends silently, every waiter fails and
  // the socket closes.
  void abandon() override;
  const Strand& strand() const { return strand_; }
  // Links and endpoint handles keep the socket open.
  void add_handle();
  void drop_handle();
  void set_server(std::shared_ptr<ServerTls> tls, ServerOptions options);
  void set_admission(std::function<bool(const Udp::endpoint&)> admit);
  void set_known(std::function<bool(const asio::ip::address&)> known);
  void set_send_budget(std::shared_ptr<SendBudget> budget) { options_.send_budget = std::move(budget); }
  // New connections use tls; those already running keep theirs.
  void set_tls(std::shared_ptr<ServerTls> tls) { tls_ = std::move(tls); }
  bool is_peer(const Udp::endpoint& e) const;
  void accept(Completion<Result<Link>> done);
  // Closes every connection, ends the waiting accepts and takes no new
  // connections; the socket stays open for the closing exchanges.
  void stop_serving(std::uint32_t code, Bytes reason);
  // The client's one connection: started and written at once.
  Result<void> start_client(const std::shared_ptr<Conn>& c, const Udp::endpoint& server,
                            std::optional<std::string> expected, const std::string& alpn);
  ngtcp2_tstamp now() const;

  // Any thread.
  Udp::endpoint local() const { return local_; }
  std::size_t connection_count() const { return conn_count_.load(std::memory_order_relaxed); }
  std::size_t handshake_count() const { return handshakes_.load(std::memory_order_relaxed); }
  const TransportConfig& server_transport() const { return options_.transport; }

  // ConnHost.
  const Udp::endpoint& local_address() const override { return local_; }
  ByteSpan reset_secret() const override { return secret_; }
  std::shared_ptr<const ServerTls> server_tls() const override { return tls_; }
  void route(const CidKey& cid, const std::shared_ptr<Conn>& c) override;
  void unroute(const CidKey& cid) override;
  void peer_added(const Udp::endpoint& peer) override;
  void peer_removed(const Udp::endpoint& peer) override;
  std::uint8_t* packet_room() override;
  void packet_written(const Udp::endpoint& to, const std::optional<asio::ip::address>& local,
                      std::size_t len) override;
  void send_now(const Udp::endpoint& to, const std::optional<asio::ip::address>& local, ByteSpan data) override;
  void write_blocked(const std::shared_ptr<Conn>& c) override;
  void established(const std::shared_ptr<Conn>& c) override;
  void wake(const std::shared_ptr<Conn>& c) override;
  void ended(const std::shared_ptr<Conn>& c) override;
  bool runtime_gone() const override { return gone_.load(std::memory_order_acquire); }

 private:
  // ---- routing (quic_endpoint.cpp) ----
  void handle_datagram(ByteSpan data, const Udp::endpoint& from, const std::optional<asio::ip::address>& local,
                       ngtcp2_tstamp now);
  void accept_new(ByteSpan data, const Udp::endpoint& from, const std::optional<asio::ip::address>& local,
                  ngtcp2_tstamp now);
  void send_retry(const ngtcp2_pkt_hd& hd, const Udp::endpoint& from, const std::optional<asio::ip::address>& local,
                  ngtcp2_tstamp now);
  net::Places::Ticket take_handshake_place(const Udp::endpoint& from, ngtcp2_tstamp ts);
  void handshake_over(const std::shared_ptr<Conn>& c);
  void flush_tx();
  void shutdown();
  // Closes the socket and lets go of every connection and waiter.
  void let_go();

  // ---- driver (quic_driver.cpp) ----
  void wait_readable();
  void on_readable(std::error_code ec);
  void wait_writable();
  void touch(const std::shared_ptr<Conn>& c);
  // Writes every touched connection, sends the batch and sets the timer.
  void process_touched();
  void post_process();
  void schedule(const std::shared_ptr<Conn>& c, ngtcp2_tstamp now);
  void arm_timer();
  void on_timer();
  // Server: the connection past its handshake a datagram belongs to, found
  // once for its delivery; none, with `hold` set, for a handshake's datagram
  // (new or unfinished), and none for one that does not decode.
  std::shared_ptr<Conn> past_handshake(ByteSpan data, bool& hold) const;
  void post_handshakes();
  void handle_handshakes();

  const Strand strand_;
  const std::shared_ptr<net::DatagramSocket> socket_;
  const bool server_;
  const std::shared_ptr<korvan::Clock> clock_;
  Udp::endpoint local_;
  std::shared_ptr<ServerTls> tls_;
  ServerOptions options_;
  std::array<std::uint8_t, 32> secret_{};
  std::function<bool(const Udp::endpoint&)> admit_;
  std::function<bool(const asio::ip::address&)> known_;
  std::atomic<std::size_t> conn_count_{0};
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<int> handles_{0};
  std::atomic<bool> gone_{false};
  bool closed_ = false;
  bool serving_ = true;
  bool reading_ = false;

  std::unordered_map<CidKey, std::shared_ptr<Conn>, CidHash> by_cid_;
  std::unordered_map<Udp::endpoint, int, net::EndpointHash, net::EndpointEq> peers_;
  // Unfinished server handshakes by source address and by its networks.
  net::Places handshake_places_;
  std::vector<std::shared_ptr<Conn>> conns_;  // every connection not yet ended
  std::shared_ptr<Conn> client_conn_;
  Fifo<std::shared_ptr<Conn>> accept_queue_;
  Fifo<Completion<Result<Link>>> accept_waiters_;

  // Connections to write in the next pass.
  std::vector<std::shared_ptr<Conn>> touched_;
  std::vector<std::shared_ptr<Conn>> processing_;
  bool process_posted_ = false;
  std::mutex woken_m_;
  std::vector<std::shared_ptr<Conn>> woken_;  // under woken_m_
  bool woken_posted_ = false;                  // under woken_m_
  std::vector<std::shared_ptr<Conn>> woken_work_;
  std::vector<std::shared_ptr<Conn>> write_blocked_;
  // Server: datagrams of handshakes, new and unfinished, held back for a few
  // at a pass, so that the open connections' packets read with them (a
  // call's voice) do not wait behind a storm of handshakes' crypto. Taken
  // in turns by network: a storm's held datagrams, FIFO, kept a newcomer's
  // first flight waiting (or dropped) until its handshake timed out. Beyond
  // the bound the crowd's own are dropped, and their senders send again.
  struct HeldDatagram {
    Bytes data;
    Udp::endpoint from;
    std::optional<asio::ip::address> local;
  };
  static constexpr std::size_t kHeldHandshakeDatagrams = 1024;
  net::FairQueue<HeldDatagram> handshake_rx_{kHeldHandshakeDatagrams};
  bool handshakes_posted_ = false;

  // The one timer of every connection: the earliest expiry wins.
  struct Due {
    ngtcp2_tstamp at;
    std::weak_ptr<Conn> conn;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  std::vector<Due> due_;  // a min-heap on at
  std::unique_ptr<korvan::Timer> timer_;
  ngtcp2_tstamp timer_at_ = kNever;

  // The send batch.
  std::vector<TxPacket> tx_;
  Bytes tx_buf_;
  std::size_t tx_count_ = 0;
  std::size_t tx_used_ = 0;  // bytes of tx_buf_ in use
  bool tx_blocked_ = false;
  std::vector<Bytes> rx_bufs_;
  std::vector<net::RecvSlot> rx_slots_;
};

// The Link over one QUIC connection.
std::shared_ptr<link::detail::LinkImpl> make_quic_link(std::shared_ptr<EndpointCore> ep, std::shared_ptr<Conn> conn);

// Starts the client's one connection on its strand and waits for the
// handshake; one that fails is closed, with its close_info kept for the caller.
asio::awaitable<Result<void>> client_handshake(std::shared_ptr<EndpointCore> core, std::shared_ptr<Conn> conn,
                                               Udp::endpoint server, std::optional<std::string> expected,
                                               std::string alpn);

}  // namespace korvan::quic::detail
