#pragma once
// A real server on loopback whose AI sits in "Games" and asks the scripted
// HTTPS AI service, and the real clients that join it there.
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "admin_fixture.hpp"
#include "live_peer.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "threaded_server.hpp"

namespace korvan::test {

using namespace std::chrono_literals;

// A 200 answer of the service with this JSON body.
inline std::string service_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

inline std::string service_answer(std::string_view text) {
  json::Value block = json::Value::object();
  block.set("type", json::Value("text"));
  block.set("text", json::Value(std::string(text)));
  json::Value content = json::Value::array();
  content.push(std::move(block));
  json::Value body = json::Value::object();
  body.set("content", std::move(content));
  return service_reply(json::compact(body));
}

inline std::string failing_answer(int status = 529, std::string_view message = "overloaded") {
  const std::string b = R"({"error":{"message":")" + std::string(message) + R"("}})";
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" + b;
}

// The service first calls one tool, then says something.
inline std::string tool_call(std::string_view name, std::string_view input) {
  return service_reply(std::string(R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t1","name":")") +
                       std::string(name) + R"(","input":)" + std::string(input) + "}]}");
}

// A server whose AI sits in "Games" and asks the stub.
struct AskingServer {
  TempDir dir;
  ScopedDataHome home{dir.path()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<ThreadedServer> srv;
  ScriptedHttp stub{dir.path()};

  AskingServer() {
    std::ofstream(dir.path() / "ai.json") << R"({"enabled": false})";
    server::StartConfig cfg;
    cfg.name = "AI party";
    cfg.channels = {"Games"};
    cfg.data_dir = dir.path();
    cfg.clock = clock;
    srv.emplace(cfg, identity::Identity::generate());
  }
  // Answers the stub still holds come now: neither the stub nor the server's
  // workers wait them out.
  ~AskingServer() { stub.release(); }
  bool ready() { return srv->started() && make_test_certificates(dir.path()); }
  server::Server& s() { return srv->server(); }
  std::string run(std::string_view text) { return answer(test::run(s(), text)); }

  // The stub answers these, one per question; the AI starts with `extra`
  // settings and the key when one is given.
  bool serve(const std::vector<ScriptedHttp::Reply>& replies, std::string_view extra = "",
             std::string_view key = "sk-test", bool loopback_is_public = false) {
    port = stub.serve(replies, true);
    if (port == 0) return false;
    provider::Seams seams;
    seams.http.trust_bundle = (dir.path() / "ca.pem").string();
    seams.http.resolve = [](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
    if (loopback_is_public) seams.http.is_public = [](const asio::ip::address&) { return true; };
    s().ai().service_seams = seams;
    http_seams = seams.http;
    // Everyone may ask unless the case says otherwise.
    const std::string rank = extra.find("min_rank") == std::string_view::npos ? R"(,"min_rank":0)" : "";
    std::string settings = R"({"enabled":true,"channels":["Games"],"url":"https://localhost:)" +
                           std::to_string(port) + R"(/v1")" + rank + std::string(extra) + "}";
    std::string cmd = R"({"cmd":"ai.set","settings":)" + settings;
    if (!key.empty()) cmd += R"(,"api_key":")" + std::string(key) + "\"";
    return run(cmd + "}") == R"({"data":{},"ok":true})";
  }
  std::string stub_address() const { return "https://localhost:" + std::to_string(port) + "/v1/messages"; }
  const http::Seams& seams() const { return http_seams; }
  std::uint16_t port = 0;
  http::Seams http_seams;

  Bytes ai_key() {
    auto id = ai::channel_identity(dir.path(), "Games");
    return id ? Bytes(id->public_key().begin(), id->public_key().end()) : Bytes();
  }
};

// Moves the server's clock and the peer's session on 50 ms at a time, the
// session's from `ms`, until `done` holds; false once `steps` did not do it.
template <class Done>
inline asio::awaitable<bool> step_until(AskingServer& a, LivePeerPtr p, std::uint64_t& ms, int steps, Done done) {
  for (int step = 0; !done(); ++step) {
    if (step == steps) co_return false;
    a.clock->advance(50ms);
    p->s->tick(ms += 50);
    co_await pump(p);
    co_await until(done, 25ms);
  }
  co_return true;
}

// Ann comes in and joins the AI in Games.
inline asio::awaitable<LivePeerPtr> join_the_ai(AskingServer& a, std::string name = "Ann") {
  auto p = co_await arrive(a.srv->at, a.srv->fingerprint, name, identity::Identity::generate());
  if (!p) co_return nullptr;
  const Bytes key = a.ai_key();
  const bool seen = co_await until([&] {
    for (const auto& [id, u] : p->s->users())
      if (std::ranges::equal(u.identity_key, key) && p->channel("Games") && u.channel == *p->channel("Games"))
        return true;
    return false;
  }, 10000ms);
  if (!seen) { ADD_FAILURE() << "AI not seen in Games"; co_return nullptr; }
  // A newcomer may not switch channels by itself here; a moderator moves them.
  a.run(R"({"cmd":"user.move","session":)" + std::to_string(p->s->own_session()) +
        R"(,"channel":)" + std::to_string(*p->channel("Games")) + "}");
  // When both made the group at once, the one refused tries again a while
  // later on its session's clock: time moves on for both until they meet.
  // Everyone in Games counts, the AI among them: a group of the others alone
  // would let a question go out that the AI cannot read.
  const auto everyone = [&] {
    std::uint64_t n = 0;
    for (const auto& [id, u] : p->s->users()) n += p->channel("Games") && u.channel == *p->channel("Games");
    return std::max<std::uint64_t>(n, 2);
  };
  std::uint64_t ms = 0;
  if (!co_await step_until(a, p, ms, 400, [&] { return p->members() >= everyone(); })) {
    ADD_FAILURE() << "not in the AI's group";
    co_return nullptr;
  }
  co_return p;
}

// The session of the user with that key, 0 when there is none.
inline std::uint32_t session_of(const LivePeer& p, ByteSpan key) {
  for (const auto& [id, u] : p.s->users())
    if (std::ranges::equal(u.identity_key, key)) return id;
  return 0;
}

}  // namespace korvan::test
