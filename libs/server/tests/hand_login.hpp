#pragma once
// A connection that logs in by hand, with no end-to-end session: the tests
// that send the server raw control messages start from it.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <optional>
#include <string>

#include "korvan/crypto/identity.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/udp_socket.hpp"

namespace korvan::test {

struct HandLogin {
  quic::Connected conn;
  control::Stream stream;
  proto::AuthResult result;
};

struct HandOptions {
  std::string password;
  quic::ClientOptions client;
  // The client's own loopback address (127.0.0.x), for tests that count per address.
  std::optional<asio::ip::address> from;
};

// (The operations are made before they are awaited: GCC 12 mishandles
// temporaries of class type inside a co_await expression.)
inline asio::awaitable<link::Result<quic::Connected>> connect_by_hand(asio::ip::udp::endpoint at, std::string fp,
                                                                      const HandOptions& options) {
  if (!options.from) {
    auto op = quic::connect(at, fp, options.client);
    co_return co_await std::move(op);
  }
  auto socket = net::UdpSocket::bind(co_await asio::this_coro::executor, asio::ip::udp::endpoint(*options.from, 0));
  if (!socket) co_return unexpected(link::LinkError::io_error(socket.error()));
  auto op = quic::connect_over(*socket, at, fp, options.client);
  co_return co_await std::move(op);
}

// Hello, the proof of `id` and the server's first answer to the Auth (an
// AuthResult, which also goes into `r`, or an Error); nothing where the
// connection or an earlier step fails. The caller keeps `r` until this returns.
// The same on `r.conn`, already connected.
inline asio::awaitable<std::optional<proto::Envelope>> answer_on_connection(HandLogin& r, const identity::Identity& id,
                                                                           std::string name, std::string client,
                                                                           HandOptions options) {
  auto st = co_await control::open(r.conn.link);
  if (!st) co_return std::nullopt;
  r.stream = std::move(*st);
  const auto hello = proto::Envelope::of(proto::Hello{0, std::move(client), "1", {"voice"}, ""}, 1);
  if (!co_await control::send(r.stream.send, hello)) co_return std::nullopt;
  auto sh = co_await control::recv(r.stream.reader);
  if (!sh || !*sh || !(*sh)->get<proto::ServerHello>()) co_return std::nullopt;
  proto::Auth a;
  a.identity_key.assign(id.public_key().begin(), id.public_key().end());
  auto sig = identity::sign_auth(id, (*sh)->get<proto::ServerHello>()->challenge, *tls::auth_exporter(r.conn.link));
  a.signature.assign(sig.begin(), sig.end());
  a.display_name = std::move(name);
  a.password = std::move(options.password);
  if (!co_await control::send(r.stream.send, proto::Envelope::of(a, 2))) co_return std::nullopt;
  auto result = co_await control::recv(r.stream.reader);
  if (!result || !*result) co_return std::nullopt;
  if (const auto* ok = (*result)->get<proto::AuthResult>()) r.result = *ok;
  co_return std::move(**result);
}

inline asio::awaitable<std::optional<proto::Envelope>> answer_by_hand(HandLogin& r, asio::ip::udp::endpoint at,
                                                                      std::string fp, const identity::Identity& id,
                                                                      std::string name, std::string client,
                                                                      HandOptions options) {
  auto connecting = connect_by_hand(at, fp, options);
  auto c = co_await std::move(connecting);
  if (!c) co_return std::nullopt;
  r.conn = std::move(*c);
  auto answering = answer_on_connection(r, id, std::move(name), std::move(client), std::move(options));
  co_return co_await std::move(answering);
}

// The same up to an AuthResult; false where any step fails or the login is refused.
inline asio::awaitable<bool> log_in_by_hand(HandLogin& r, asio::ip::udp::endpoint at, std::string fp,
                                            const identity::Identity& id, std::string name, std::string client,
                                            HandOptions options) {
  auto op = answer_by_hand(r, at, std::move(fp), id, std::move(name), std::move(client), std::move(options));
  auto answer = co_await std::move(op);
  co_return answer && answer->get<proto::AuthResult>();
}
// (Coroutines take no default arguments: GCC 12 copies those into the frame bitwise.)
inline asio::awaitable<bool> log_in_by_hand(HandLogin& r, asio::ip::udp::endpoint at, std::string fp,
                                            const identity::Identity& id, std::string name, std::string client) {
  return log_in_by_hand(r, at, std::move(fp), id, std::move(name), std::move(client), HandOptions{});
}

}  // namespace korvan::test
