#pragma once
// One WebTransport session over one QUIC connection: the HTTP/3 streams on
// either side, the CONNECT stream, and the session's own streams and
// datagrams, which after their prefix are the QUIC link's own. The server
// side serves browsers; the client side is what the tests and the benchmark
// connect with (a browser's part: certificate pinned by hash, CONNECT sent).
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "h3.hpp"
#include "korvan/net/web.hpp"
#include "qpack.hpp"
#include "korvan/net/teardown.hpp"
#include "quic_conn.hpp"

namespace korvan::web::detail {

using quic::detail::Completion;
using quic::detail::Conn;
using quic::detail::Fifo;
using quic::detail::Stream;

// Enrolled with the runtime's Teardown by whoever makes it.
class Session : public net::Abandonable, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<link::detail::LinkImpl> quic, std::shared_ptr<Conn> conn, std::shared_ptr<korvan::Clock> clock,
          bool client);
  ~Session() override;
  // The runtime goes: every waiter fails, and the streams and timers held go.
  void abandon() override;

  // On the connection's strand. `ready` gets the session's Link once a
  // CONNECT was answered 200, or the failure when the connection ends or the
  // deadline passes first; it is called once.
  void start_server(std::function<void(Result<Link>)> ready, std::chrono::milliseconds deadline);

  struct ClientRequest {
    std::string authority = "127.0.0.1";
    std::string path = "/";
    // In place of the extended CONNECT's fields, when given.
    std::optional<h3::Fields> fields;
    bool send_connect = true;
    // A second HTTP/3 control stream beside the first, which the server must refuse.
    bool second_control_stream = false;
  };
  // Sends SETTINGS and the CONNECT, and waits for the answer. (The request
  // is not a coroutine parameter: GCC 12 copies those bitwise.)
  asio::awaitable<Result<Link>> start_client(std::shared_ptr<const ClientRequest> request);

  // ---- the Link's operations ----
  asio::awaitable<Result<link::BiStream>> open_bi();
  asio::awaitable<Result<link::BiStream>> accept_bi();
  asio::awaitable<Result<link::SendStream>> open_uni();
  asio::awaitable<Result<link::RecvStream>> accept_uni();
  Result<void> send_datagram(ByteSpan data);
  asio::awaitable<Result<Bytes>> read_datagram();
  void close(std::uint32_t code, ByteSpan reason);
  std::optional<link::CloseInfo> close_info() const;
  std::size_t max_datagram_size() const;
  const std::shared_ptr<link::detail::LinkImpl>& quic() const { return quic_; }
  h3::Draft draft() const { return draft_; }

 private:
  friend asio::awaitable<void> control_task(std::shared_ptr<Session>);
  friend asio::awaitable<void> run_uni_task(std::shared_ptr<Session>);
  friend asio::awaitable<void> run_bidi_task(std::shared_ptr<Session>);
  friend asio::awaitable<void> serve_uni_task(std::shared_ptr<Session>, std::shared_ptr<Stream>);
  friend asio::awaitable<void> serve_bidi_task(std::shared_ptr<Session>, std::shared_ptr<Stream>);
  friend asio::awaitable<void> connect_stream_task(std::shared_ptr<Session>, link::RecvStream);
  asio::awaitable<void> run_uni_streams();
  asio::awaitable<void> run_bidi_streams();
  asio::awaitable<void> serve_uni(std::shared_ptr<Stream> s);
  asio::awaitable<void> serve_bidi(std::shared_ptr<Stream> s);
  asio::awaitable<void> serve_request(std::shared_ptr<Stream> s, link::RecvStream rx);
  asio::awaitable<void> read_connect_stream(link::RecvStream rx);
  asio::awaitable<Result<void>> send_control_stream();
  asio::awaitable<Result<void>> wait_settings();
  void take_settings(h3::Settings s);
  void hand_stream(std::shared_ptr<Stream> s, link::RecvStream rx);
  void connection_error(std::uint64_t code, std::string_view why);
  void established(std::shared_ptr<Stream> connect, link::SendStream tx, link::RecvStream rx);
  void ended_by_peer(std::uint32_t code, std::string reason);
  void fail_waiters(const std::string& text);
  void finish_close(std::uint32_t code, Bytes reason);
  void report(Result<Link> r);
  std::string end_text() const;
  link::SendStream send_half(std::shared_ptr<Stream> s) const;
  link::RecvStream recv_half(std::shared_ptr<Stream> s) const;

  const std::shared_ptr<link::detail::LinkImpl> quic_;
  const std::shared_ptr<Conn> c_;
  const std::shared_ptr<korvan::Clock> clock_;
  const bool client_;
  qpack::Decoder decoder_;
  qpack::Encoder encoder_;

  // ---- strand ----
  std::optional<h3::Settings> peer_settings_;
  h3::Draft draft_ = h3::Draft::none;
  std::vector<Completion<Result<void>>> settings_waiters_;
  bool control_seen_ = false, encoder_seen_ = false, decoder_seen_ = false;
  std::shared_ptr<Stream> connect_;
  link::SendStream connect_tx_;  // held: a dropped half would end the session
  Fifo<link::BiStream> in_bi_;
  Fifo<link::RecvStream> in_uni_;
  Fifo<Completion<Result<link::BiStream>>> bi_waiters_;
  Fifo<Completion<Result<link::RecvStream>>> uni_waiters_;
  std::function<void(Result<Link>)> ready_;
  std::unique_ptr<korvan::Timer> deadline_;
  std::unique_ptr<korvan::Timer> close_timer_;
  bool close_sent_ = false;

  // ---- any thread ----
  std::atomic<std::int64_t> session_id_{-1};
  std::atomic<bool> closed_{false};
  mutable std::mutex info_m_;
  std::optional<link::CloseInfo> info_;
};

Link make_link(std::shared_ptr<Session> s);

// A client of the browser endpoint, for tests and the benchmark: pins the
// certificate by its SHA-256, speaks HTTP/3 and opens one session.
struct ClientOptions {
  quic::ClientOptions quic;
  Session::ClientRequest request;
};
using web::Client;
asio::awaitable<Result<Client>> connect(quic::Udp::endpoint server, std::array<std::uint8_t, 32> cert_hash,
                                        ClientOptions options);
// Resets a stream's sending half, or stops its receiving half, with a
// WebTransport code.
void reset_stream(const link::SendStream& s, std::uint32_t code);
void stop_stream(const link::RecvStream& s, std::uint32_t code);

}  // namespace korvan::web::detail
