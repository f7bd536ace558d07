// The discovery responder of a server and the socket it listens on.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>

#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>

#include "korvan/net/lan.hpp"

namespace korvan::lan {

// The key is read through identity_, as the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so identity_ must be declared before key_, and
// the identity must not be null.
Responder::Responder(std::shared_ptr<const identity::Identity> identity, Ports ports,
                     std::shared_ptr<const ServerInfo> server, Clock::time_point start, std::string_view version)
    : identity_(std::move(identity)),
      key_(identity_->public_key()),
      ports_(ports),
      server_(std::move(server)),
      version_(version),
      window_(start) {}

std::optional<Bytes> Responder::answer(ByteSpan datagram, const asio::ip::udp::endpoint& from, Clock::time_point now) {
  auto nonce = parse_probe(datagram);
  // Malformed probes and senders from outside the local ranges are dropped before the window is
  // asked, so they don't use up replies meant for others.
  if (!nonce || !sender_allowed(from.address())) return std::nullopt;
  // Signing is the costly step, and this limit stands before it.
  if (!window_.admit(now)) return std::nullopt;
  // Name and password flag are asked for anew with each reply, so a change in the server shows in
  // the next one.
  const std::string name = server_->name();
  const std::uint8_t flags = server_->password_required() ? kFlagPassword : 0;
  Bytes reply = encode_reply(*nonce, key_, ports_.quic, ports_.browser, flags, name, version_);
  const auto signature = identity::sign_labelled(*identity_, kSignatureLabel, reply);
  // The signature covers exactly the bytes before it, which is how parse_reply splits the datagram
  // again.
  reply.insert(reply.end(), signature.begin(), signature.end());
  return reply;
}

expected<asio::ip::udp::socket, std::error_code> bind(const asio::any_io_executor& executor,
                                                      const asio::ip::address_v4& address, std::uint16_t port) {
  // Opened by hand so that close-on-exec is set atomically with the socket.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.assign(asio::ip::udp::v4(), fd, ec);
  // Until assign succeeds the descriptor belongs to this function and has to be closed by hand.
  // After that the socket owns it, and its destructor closes it on the later error returns.
  if (ec) {
    ::close(fd);
    return unexpected(ec);
  }
  // Address reuse has an effect on bind only if it is set before. Each following step runs only
  // while ec is clear, so the first failure is the one returned.
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(address, port), ec);
  if (ec) return unexpected(ec);
  return socket;
}

// Everything is taken by value, so the socket and the shared pointers live in the coroutine's
// frame for as long as it runs.
asio::awaitable<void> respond(asio::ip::udp::socket socket, std::shared_ptr<const identity::Identity> identity,
                              Ports ports, std::shared_ptr<const ServerInfo> server) {
  Responder responder(std::move(identity), ports, std::move(server), Clock::now());
  std::array<std::uint8_t, kReceiveBufferSize> buffer;
  for (;;) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const std::size_t n =
        co_await socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed socket or a cancelled task ends the responder; any other
      // receive error is passing (a stray ICMP report, for one).
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      continue;
    }
    // Without an answer nothing is sent, so a refused sender gets no sign that a server is here.
    auto reply = responder.answer(ByteSpan(buffer.data(), n), from, Clock::now());
    if (!reply) continue;
    // The reply must stay alive until the send completes; awaiting it here keeps it in the frame,
    // and the next datagram is received only afterwards. A send error other than cancellation is
    // dropped.
    co_await socket.async_send_to(asio::buffer(*reply), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace korvan::lan
