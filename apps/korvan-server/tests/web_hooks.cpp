// Test-only companion of the browser tests: what a page cannot learn or cause
// by itself. Prints one JSON line per answer on standard output.
//   keys DIR   the server key and the stored browser certificates' hashes
//              (WebTransport, WebRTC) of a server that has run on DIR
//   cert DAYS  a browser endpoint whose certificate is valid for DAYS days
//   server [ADDRESS]
//              a server on ADDRESS (default 127.0.0.1, WebRTC on its QUIC
//              port) whose browser certificate is due for renewal at once;
//              standard input takes "kick REASON" (every session) and "renew";
//              its lines carry the browser link of the current certificate
//   native PORT
//              a native client on 127.0.0.1:PORT: Hello, then ServerHello's
//              version; when standard input closes, whether the link held
//   boss DATA DESKTOP
//              a new identity in the desktop folder DESKTOP, stored as the
//              Final Boss of the server whose data folder is DATA
// GCC 12 mistakes the coroutine frames' own delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/streambuf.hpp>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <algorithm>
#include <iostream>
#include <string>

#include "korvan/base/encoding.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/server_list.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/server/session/web.hpp"
#include "korvan/server/session/addresses.hpp"
#include "korvan/server/session/session.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan {
namespace {

using udp = asio::ip::udp;
const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

std::string hex_of(ByteSpan b) { return to_hex(b); }

void say(const std::string& json) { std::cout << json << "\n" << std::flush; }

int keys(const std::filesystem::path& dir) {
  auto id = identity::load_or_create_server_key(dir);
  auto record = keystore::load(dir, "web-cert");
  if (!id || !record || !*record) {
    std::cerr << "no server key or browser certificate in " << dir << "\n";
    return 1;
  }
  auto file = http::read_cert_file(**record);
  if (!file) {
    std::cerr << "unreadable browser certificate\n";
    return 1;
  }
  auto hash = crypto::sha256({file->cert_der});
  std::string rtc;
  if (auto r = keystore::load(dir, "rtc-cert"); r && *r) {
    if (auto f = http::read_cert_file(**r)) rtc = ",\"rtc\":\"" + hex_of(crypto::sha256({f->cert_der})) + "\"";
  }
  say("{\"key\":\"" + hex_of(id->public_key()) + "\",\"hash\":\"" + hex_of(hash) + "\"" + rtc + "}");
  return 0;
}

// Lines from standard input, one handler call each, until it closes.
asio::awaitable<void> read_lines(std::function<void(const std::string&)> on_line, std::function<void()> on_end) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(0));
  asio::streambuf buf;
  for (;;) {
    asio::error_code ec;
    co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::istream is(&buf);
    std::string line;
    std::getline(is, line);
    on_line(line);
  }
  on_end();
}

int cert_for(std::uint64_t days) {
  asio::io_context io;
  auto id = identity::Identity::generate();
  auto cert = http::make_cert(id, korvan::system_clock()->unix_seconds(), days * 86'400);
  if (!cert) return 1;
  auto ep = web::bind(io.get_executor(), kLoopback, cert->cert_der, cert->key_der.span());
  if (!ep) return 1;
  say("{\"port\":" + std::to_string((*ep)->local_endpoint().port()) + ",\"hash\":\"" +
      hex_of(cert->attestation.hash) + "\"}");
  asio::co_spawn(io, read_lines([](const std::string&) {}, [&] { (*ep)->close(0, "done"); io.stop(); }),
                 asio::detached);
  io.run();
  return 0;
}

int server_with_hooks(const std::string& address) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto id = identity::Identity::generate();
  server::StartConfig config;
  config.name = "Hooks";
  config.password = "pw";
  config.bind = udp::endpoint(asio::ip::make_address(address), 0);
  config.lan = false;
  // Browsers over WebRTC on the QUIC port, as a default server has them; the
  // WebTransport endpoint is this program's own (below).
  auto split = server::bind_split_endpoint(ex, id, config.bind);
  if (!split) {
    std::cerr << split.error().text() << "\n";
    return 1;
  }
  const auto quic_port = split->first->local_endpoint().port();
  auto started = server::start(ex, config, id, std::move(split->first), std::move(split->second));
  if (!started) {
    std::cerr << started.error().text() << "\n";
    return 1;
  }
  auto& h = *started;
  // The browser endpoint as the start makes it, but its certificate made a
  // week ago (due for renewal, still valid), and the hourly check on a clock
  // of this program's.
  auto wall = std::make_shared<korvan::ManualClock>();
  wall->set_wall_ms(korvan::system_clock()->unix_ms() - 7 * 86'400'000);
  http::WebCertOptions options;
  options.clock = wall;
  auto browser = server::open_browser_access(ex, *h.server, kLoopback, std::move(options));
  if (!browser) {
    std::cerr << browser.error().text() << "\n";
    return 1;
  }
  auto checks = std::make_shared<korvan::ManualClock>();
  asio::co_spawn(ex, server::accept_web(std::nullopt, *browser, h.server, id.secret(), checks), asio::detached);

  auto rtc = server::load_rtc_cert(*h.server);
  if (!rtc) {
    std::cerr << rtc.error().text() << "\n";
    return 1;
  }
  const auto web_port = (*browser)->endpoint->local_endpoint().port();
  // The browser link as korvan-server prints it, from the current WebCert.
  auto link_now = [&] {
    auto b = links::browser_params(*h.server);
    return b ? weblink::web_link(b->web, "127.0.0.1:" + std::to_string(web_port), b->identity_key) + b->rtc_params
             : std::string();
  };
  say("{\"port\":" + std::to_string(web_port) + ",\"key\":\"" + hex_of(id.public_key()) + "\",\"hash\":\"" +
      hex_of((*browser)->attestation().hash) + "\",\"quic\":" + std::to_string(quic_port) + ",\"rtc\":\"" +
      hex_of((*rtc)->attestation.hash) + "\",\"link\":\"" + link_now() + "\"}");

  auto hash_line = [&] {
    return "{\"hash\":\"" + hex_of((*browser)->attestation().hash) + "\",\"link\":\"" + link_now() + "\"}";
  };
  auto on_line = [&](const std::string& line) {
    if (line.rfind("kick ", 0) == 0) {
      const std::string reason = line.substr(5);
      h.server->with_state([&](server::State& s) {
        for (auto session : s.sessions().ids()) (void)session::kick(s, session, reason);
      });
      say("{\"kicked\":true}");
    } else if (line == "renew") {
      wall->set_wall_ms(korvan::system_clock()->unix_ms());
      checks->advance(server::kWebCertCheck);
      asio::post(ex, [&] { say(hash_line()); });
    }
  };
  auto on_end = [&] {
    (*browser)->endpoint->close(0, "server stopping");
    h.stop();
    // The endpoint's socket lives as long as the endpoint: once the sessions
    // are gone, the last hold on it goes and the loop runs out of work.
    asio::co_spawn(ex, h.drained(), [&](std::exception_ptr) { browser->reset(); });
  };
  asio::co_spawn(ex, read_lines(on_line, on_end), asio::detached);
  io.run();
  return 0;
}

int native_client(std::uint16_t port) {
  asio::io_context io;
  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await quic::connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), std::nullopt);
        if (!c) {
          std::cerr << "connect: " << c.error().text() << "\n";
          io.stop();
          co_return;
        }
        auto stream = co_await control::open(c->link);
        proto::Hello hello;
        hello.client = "native-test";
        hello.client_version = "1";
        if (!stream || !co_await control::send(stream->send, proto::Envelope::of(std::move(hello), 1))) {
          std::cerr << "no control stream\n";
          io.stop();
          co_return;
        }
        auto answer = co_await control::recv(stream->reader);
        const auto* sh = answer && *answer ? (*answer)->get<proto::ServerHello>() : nullptr;
        if (!sh) {
          std::cerr << "no ServerHello\n";
          io.stop();
          co_return;
        }
        say("{\"serverHello\":\"" + sh->server_version + "\"}");
        auto link = c->link;
        auto endpoint = c->endpoint;
        co_await read_lines([](const std::string&) {}, [] {});
        const auto reason = link::close_reason(link);
        say(std::string("{\"held\":") + (reason ? "false" : "true") + "}");
        link::close(link, 0, "done");
        status = 0;
        io.stop();
      },
      asio::detached);
  io.run();
  return status;
}

int boss(const std::filesystem::path& data, const std::filesystem::path& desktop) {
  auto id = identity::Identity::generate();
  auto secret = id.secret();
  auto stored = keystore::store(desktop, keystore::entry::identity, ByteSpan(secret.data(), secret.size()));
  std::fill(secret.begin(), secret.end(), 0);
  if (!stored) {
    std::cerr << stored.error().text() << "\n";
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  auto st = store::open(data);
  Bytes key(id.public_key().begin(), id.public_key().end());
  if (!st || !store::upsert_member(*st, key, "Anna", 3)) {
    std::cerr << "cannot make the Final Boss in " << data << "\n";
    return 1;
  }
  say("{\"fingerprint\":\"" + identity::fingerprint(id.public_key()) + "\"}");
  return 0;
}

}  // namespace
}  // namespace korvan

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "keys" && argc == 3) return korvan::keys(argv[2]);
  if (mode == "cert" && argc == 3) return korvan::cert_for(std::stoul(argv[2]));
  if (mode == "server" && argc <= 3) return korvan::server_with_hooks(argc == 3 ? argv[2] : "127.0.0.1");
  if (mode == "native" && argc == 3) return korvan::native_client(static_cast<std::uint16_t>(std::stoul(argv[2])));
  if (mode == "boss" && argc == 4) return korvan::boss(argv[2], argv[3]);
  std::cerr << "usage: korvan-web-hooks keys DIR | cert DAYS | server [ADDRESS] | native PORT | boss DATA DESKTOP\n";
  return 2;
}
