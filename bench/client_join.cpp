// A client's whole join against a real server on loopback: QUIC connect,
// login, the external join of the Lobby's group and the first chat message
// opened, with 16 and with 128 members already in the channel. The members
// are full client sessions too; each round the joiner leaves again and the
// channel shrinks back before the next one.
//
//   bench-client_join [rounds [members...]]   (taskset helps on a busy machine)
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvan/base/encoding.hpp"
#include "korvan/client/session.hpp"
#include "korvan/server/core/start.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What one session told its front end, with the time it first saw each step.
class Watch {
 public:
  EventSink sink() {
    return [this](UiEvent e) {
      std::lock_guard lock(m_);
      const auto now = Clock::now();
      if (std::holds_alternative<ev::LoggedIn>(e) && !logged_in_) logged_in_ = now;
      if (const auto* x = std::get_if<ev::Ended>(&e)) {
        ended_ = true;
        last_ = "ended: " + std::string(end_reason_name(x->reason)) + " " + x->detail;
      }
      if (const auto* x = std::get_if<ev::Notice>(&e)) last_ = "notice: " + x->detail;
      if (std::holds_alternative<ev::Chat>(e) && !std::get<ev::Chat>(e).me && !chat_) chat_ = now;
      if (const auto* v = std::get_if<SessionView>(&e)) {
        members_ = v->secured ? v->members : 0;
        if (v->secured && v->members == awaited_ && !secured_) secured_ = now;
      }
      cv_.notify_all();
    };
  }
  // Clears the marks and waits for a view with this many members.
  void expect(std::uint64_t members) {
    std::lock_guard lock(m_);
    awaited_ = members;
    logged_in_.reset();
    secured_.reset();
    chat_.reset();
  }
  bool wait_members(std::uint64_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return members_ == n || ended_; }) && !ended_;
  }
  bool wait_chat(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return chat_.has_value() || ended_; }) && chat_;
  }
  // The last notice or end, to tell why a round failed.
  std::string last() {
    std::lock_guard lock(m_);
    return last_;
  }
  bool ended() {
    std::lock_guard lock(m_);
    return ended_;
  }
  std::optional<Clock::time_point> logged_in() {
    std::lock_guard lock(m_);
    return logged_in_;
  }
  std::optional<Clock::time_point> secured() {
    std::lock_guard lock(m_);
    return secured_;
  }
  std::optional<Clock::time_point> chat() {
    std::lock_guard lock(m_);
    return chat_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t members_ = 0, awaited_ = 0;
  bool ended_ = false;
  std::string last_;
  std::optional<Clock::time_point> logged_in_, secured_, chat_;
};

struct LoopbackServer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  identity::Identity id = identity::Identity::generate();
  std::optional<server::ServerHandle> handle;
  std::thread thread;

  LoopbackServer() {
    server::StartConfig c;
    c.name = "Bench party";
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.lan = false;
    auto h = server::bind_and_start(io.get_executor(), c, id);
    if (h) handle.emplace(std::move(*h));
    thread = std::thread([this] { io.run(); });
  }
  ~LoopbackServer() {
    if (handle)
      asio::co_spawn(
          io,
          [this]() -> asio::awaitable<void> {
            handle->stop();
            co_await handle->drained();
            handle.reset();
          },
          asio::detached);
    work.reset();
    thread.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(handle->endpoint->local_endpoint().port()); }
};

struct Member {
  std::unique_ptr<Watch> watch = std::make_unique<Watch>();
  std::optional<SessionHandle> session;
};

SessionConfig config_for(const LoopbackServer& s, const std::filesystem::path& dir, std::string name) {
  SessionConfig c;
  c.address = s.address();
  c.data_dir = dir;
  c.name = std::move(name);
  c.with_audio = false;
  // As from an invite: the key is pinned at once, no trust question waits on a person.
  c.server_key = to_base64url(s.id.public_key());
  return c;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::string text() {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    char b[96];
    std::snprintf(b, sizeof b, "%7.1f ms (%.1f to %.1f)", v[v.size() / 2], v.front(), v.back());
    return b;
  }
};

// How many members ended on their own, by reason.
void report_ended(std::vector<Member>& group) {
  std::map<std::string, int> reasons;
  for (auto& m : group)
    if (m.watch->ended()) ++reasons[m.watch->last()];
  for (const auto& [why, n] : reasons) std::fprintf(stderr, "%d members %s\n", n, why.c_str());
}

bool run(std::size_t members, int rounds, const std::filesystem::path& dir) {
  LoopbackServer server;
  if (!server.handle) {
    std::fprintf(stderr, "the server did not start\n");
    return false;
  }
  std::vector<Member> group(members);
  // Sessions end before the watches their sinks write to.
  struct Ender {
    std::vector<Member>& group;
    ~Ender() {
      for (auto& m : group)
        if (m.session) m.session->disconnect();
    }
  } ender{group};
  for (std::size_t i = 0; i < members; ++i) {
    auto& m = group[i];
    m.watch->expect(i + 1);
    m.session.emplace(SessionHandle::spawn(
        config_for(server, dir / std::to_string(members) / ("m" + std::to_string(i)), "m" + std::to_string(i)), {},
        m.watch->sink()));
    if (!m.watch->wait_members(i + 1)) {
      std::fprintf(stderr, "member %zu did not join the channel (%s)\n", i, m.watch->last().c_str());
      report_ended(group);
      return false;
    }
  }
  Spread login, secured, chat;
  auto& speaker = *group.front().watch;
  for (int r = 0; r < rounds; ++r) {
    Watch joiner;
    joiner.expect(members + 1);
    speaker.expect(members + 1);
    const auto start = Clock::now();
    auto s = SessionHandle::spawn(config_for(server, dir / std::to_string(members) / "joiner", "joiner"), {},
                                  joiner.sink());
    struct Leave {
      SessionHandle& s;
      ~Leave() { s.disconnect(); }
    } leave{s};
    // A member speaks once it has taken the joiner's commit; the joiner has
    // joined when it opens those words.
    if (!speaker.wait_members(members + 1)) {
      std::fprintf(stderr, "round %d: the channel never counted the joiner (joiner %s; member %s)\n", r,
                   joiner.last().c_str(), speaker.last().c_str());
      report_ended(group);
      return false;
    }
    group.front().session->send(cmd::Chat{"welcome", std::nullopt});
    if (!joiner.wait_chat()) {
      std::fprintf(stderr, "round %d: the joiner opened no chat\n", r);
      return false;
    }
    if (auto t = joiner.logged_in()) login.add(ms(*t - start));
    if (auto t = joiner.secured()) secured.add(ms(*t - start));
    chat.add(ms(*joiner.chat() - start));
    s.disconnect();  // again at the end of the round: returns at once
    // The members take the leaver out before the next round.
    if (!speaker.wait_members(members)) {
      std::fprintf(stderr, "round %d: the leaver was never removed\n", r);
      return false;
    }
  }
  std::printf("%3zu members: logged in %s, group joined %s, first chat opened %s\n", members, login.text().c_str(),
              secured.text().c_str(), chat.text().c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/korvan-join-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  std::printf("whole join on loopback, median of %d rounds (fastest to slowest)\n", rounds);
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (sizes.empty()) sizes = {16, 128};
  // A size that gives no figure says so and lets the other benchmarks run.
  for (auto members : sizes)
    if (!run(members, rounds, dir)) std::printf("%3zu members: not measured (see above)\n", members);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
