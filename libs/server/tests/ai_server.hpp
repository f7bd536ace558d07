#pragma once
// A real server on loopback on a manual clock, its AI set up by an "ai.json"
// of the test's own, for the tests that watch the AI as real clients do.
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_fixture.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "threaded_server.hpp"

namespace korvan::test {

struct AiServer {
  TempDir dir;
  ScopedDataHome home{dir.path()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<ThreadedServer> srv;

  AiServer(std::string_view ai_json, std::vector<std::string> channels) {
    std::ofstream(dir.path() / "ai.json") << ai_json;
    server::StartConfig cfg;
    cfg.name = "AI party";
    cfg.channels = std::move(channels);
    cfg.data_dir = dir.path();
    cfg.clock = clock;
    srv.emplace(cfg, identity::Identity::generate());
  }
  server::Server& s() { return srv->server(); }
  std::string run(std::string_view text) { return answer(test::run(s(), text)); }
  // The key under which the AI logs in for that path.
  Bytes ai_key(const std::string& path) {
    auto id = ai::channel_identity(dir.path(), path);
    return id ? Bytes(id->public_key().begin(), id->public_key().end()) : Bytes();
  }
  void notice(std::string text, std::optional<Bytes> to = std::nullopt) {
    s().report_channel.with([&](std::function<void(server::AiNotice)>& f) {
      if (f) f(server::AiNotice{std::move(to), std::move(text)});
    });
  }
};

}  // namespace korvan::test
