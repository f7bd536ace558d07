// A client's whole join against a real server on loopback: QUIC connect,
// login, the external join of the Lobby's group and the first chat message
// opened, with 16 and with 128 members already in the channel.
//
// The joiner is a full client session. The members are real protocol peers
// of their own: each an end-to-end session on its own QUIC link, taking every
// commit, answering group-info requests and committing removals as any client
// does, but without a client session's views, audio and files, and a few
// threads carry them all. (128 full sessions in this one process spend the
// machine on 128 session threads and views, which is not what a join costs.)
// They join one at a time; each round the joiner leaves again and the channel
// shrinks back before the next one.
//
//   bench-client_join [rounds [members...]]   (taskset helps on a busy machine)
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvan/base/encoding.hpp"
#include "korvan/client/session.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/testing/loopback_server.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using korvan::test::LoopbackServer;

namespace {

// What the joiner's session told its front end, with the time it first saw each step.
class Watch {
 public:
  EventSink sink() {
    return [this](UiEvent e) {
      std::lock_guard lock(m_);
      const auto now = Steady::now();
      if (std::holds_alternative<ev::LoggedIn>(e) && !logged_in_) logged_in_ = now;
      if (const auto* x = std::get_if<ev::Ended>(&e)) {
        ended_ = true;
        last_ = "ended: " + std::string(end_reason_name(x->reason)) + " " + x->detail;
      }
      if (const auto* x = std::get_if<ev::Notice>(&e)) last_ = "notice: " + x->detail;
      if (std::holds_alternative<ev::Chat>(e) && !std::get<ev::Chat>(e).me && !chat_) chat_ = now;
      if (const auto* v = std::get_if<SessionView>(&e))
        if (v->secured && v->members == awaited_ && !secured_) secured_ = now;
      cv_.notify_all();
    };
  }
  void expect(std::uint64_t members) {
    std::lock_guard lock(m_);
    awaited_ = members;
  }
  bool wait_chat(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return chat_.has_value() || ended_; }) && chat_;
  }
  std::string last() {
    std::lock_guard lock(m_);
    return last_;
  }
  std::optional<Steady::time_point> logged_in() {
    std::lock_guard lock(m_);
    return logged_in_;
  }
  std::optional<Steady::time_point> secured() {
    std::lock_guard lock(m_);
    return secured_;
  }
  std::optional<Steady::time_point> chat() {
    std::lock_guard lock(m_);
    return chat_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t awaited_ = 0;
  bool ended_ = false;
  std::string last_;
  std::optional<Steady::time_point> logged_in_, secured_, chat_;
};

// ---- the members ----

// One member: an end-to-end session on its own link, driven on its thread's
// context. The main thread reads only the atomics.
struct Member {
  std::string name;
  quic::Connected conn;
  control::Stream stream;
  std::optional<e2e::Session> s;
  bool pumping = false;
  Steady::time_point started = Steady::now();
  std::atomic<std::uint64_t> members{0};  // in its view of the channel's group
  std::atomic<bool> gone{false};
  std::atomic<std::uint64_t> greet_at{0};  // says "welcome" once the group has this many
  std::mutex m;
  std::string why;  // under m
};
using MemberPtr = std::shared_ptr<Member>;

void end_member(Member& p, std::string why) {
  std::lock_guard lock(p.m);
  if (p.why.empty()) p.why = std::move(why);
  p.gone = true;
}

// Writes what the session has queued; one writer at a time per stream.
asio::awaitable<void> pump(MemberPtr p) {
  if (p->pumping) co_return;
  p->pumping = true;
  while (auto e = p->s->pop_outgoing()) {
    const proto::Envelope env = std::move(*e);
    if (!co_await control::send(p->stream.send, env)) {
      end_member(*p, "control write failed");
      break;
    }
  }
  p->pumping = false;
}

void after_change(Member& p) {
  while (p.s->pop_event()) {
  }
  const auto& g = p.s->channel_group();
  const std::uint64_t n = g && g->active() ? g->active()->secured.members.size() : 0;
  p.members = n;
  if (const auto want = p.greet_at.load(); want != 0 && n == want) {
    p.greet_at = 0;
    (void)p.s->chat_text("welcome");
  }
}

asio::awaitable<void> read_control(MemberPtr p) {
  for (;;) {
    auto env = co_await control::recv(p->stream.reader);
    if (!env || !*env) {
      end_member(*p, "control stream ended: " + link::close_reason(p->conn.link).value_or("?"));
      co_return;
    }
    if (auto r = p->s->dispatch(**env); !r) {
      end_member(*p, r.error().text());
      co_return;
    }
    after_change(*p);
    co_await pump(p);
  }
}

// The 20 ms tick of a client: reviews of the group fall due here.
asio::awaitable<void> tick(MemberPtr p) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = Steady::now();
  while (!p->gone) {
    next += 20ms;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
    p->s->tick(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - p->started).count()));
    after_change(*p);
    co_await pump(p);
  }
}

asio::awaitable<void> arrive(MemberPtr p, asio::ip::udp::endpoint at, std::string fingerprint) {
  auto c = co_await quic::connect(at, fingerprint);
  if (!c) co_return end_member(*p, c.error().text());
  p->conn = std::move(*c);
  auto st = co_await control::open(p->conn.link);
  auto binding = tls::auth_exporter(p->conn.link);
  if (!st || !binding) co_return end_member(*p, "no control stream");
  p->stream = std::move(*st);
  e2e::SessionConfig config{p->name, "bench", "1", {}, {}};
  auto s = e2e::Session::create(identity::Identity::generate(), config, p->conn.server_key, *binding);
  if (!s) co_return end_member(*p, s.error().text());
  p->s.emplace(std::move(*s));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_control(p), asio::detached);
  asio::co_spawn(ex, tick(p), asio::detached);
  co_await pump(p);
}

// A few threads, each with its own context, carry the members. The first
// member, who greets the joiner, has a thread of its own, as a client has:
// the greeting waits on nobody else's share of the commit.
class Crowd {
 public:
  explicit Crowd(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
    for (auto& io : ios_) {
      works_.emplace_back(io->get_executor());
      threads_.emplace_back([&io = *io] { io.run(); });
    }
  }
  ~Crowd() {
    // Links close on their own contexts before those stop.
    for (std::size_t i = 0; i < all_.size(); ++i)
      asio::post(*ios_[on(i)], [p = all_[i]] {
        p->gone = true;
        if (p->conn.link) link::close(p->conn.link, 0, "goodbye");
      });
    std::this_thread::sleep_for(200ms);
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
  }
  MemberPtr add(const LoopbackServer& server) {
    auto p = std::make_shared<Member>();
    p->name = "m" + std::to_string(all_.size());
    auto& io = *ios_[on(all_.size())];
    asio::co_spawn(io, arrive(p, server.endpoint(), identity::fingerprint(server.id.public_key())), asio::detached);
    all_.push_back(p);
    return p;
  }
  // Waits until every member counts n in the group, or one has ended.
  bool wait_all(std::uint64_t n, std::chrono::milliseconds limit = 60s) {
    const auto until = Steady::now() + limit;
    while (Steady::now() < until) {
      bool all = true;
      for (auto& p : all_) {
        if (p->gone) return false;
        all = all && p->members == n;
      }
      if (all) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Why members ended, by reason.
  void report() {
    std::map<std::string, int> reasons;
    for (auto& p : all_)
      if (p->gone) {
        std::lock_guard lock(p->m);
        ++reasons[p->why];
      }
    for (const auto& [why, n] : reasons) std::fprintf(stderr, "%d members ended: %s\n", n, why.c_str());
    std::map<std::uint64_t, int> counts;
    for (auto& p : all_) ++counts[p->members];
    for (const auto& [members, n] : counts) std::fprintf(stderr, "%d members count %llu\n", n, static_cast<unsigned long long>(members));
  }
  std::size_t ended() const {
    return static_cast<std::size_t>(std::count_if(all_.begin(), all_.end(), [](auto& p) { return p->gone.load(); }));
  }
  const MemberPtr& front() const { return all_.front(); }

 private:
  std::size_t on(std::size_t member) const { return member == 0 ? 0 : 1 + (member - 1) % (ios_.size() - 1); }

  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works_;
  std::vector<std::thread> threads_;
  std::vector<MemberPtr> all_;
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

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

bool run(std::size_t members, int rounds, const std::filesystem::path& dir, unsigned threads) {
  LoopbackServer server("Bench party");
  if (!server.handle) {
    std::fprintf(stderr, "the server did not start\n");
    return false;
  }
  Crowd crowd(threads);
  const auto build_start = Steady::now();
  for (std::size_t i = 0; i < members; ++i) {
    crowd.add(server);
    if (!crowd.wait_all(i + 1)) {
      std::fprintf(stderr, "the channel did not reach %zu members\n", i + 1);
      crowd.report();
      return false;
    }
  }
  const double built_s = ms(Steady::now() - build_start) / 1000.0;
  Spread login, secured, chat;
  const auto& speaker = crowd.front();
  for (int r = 0; r < rounds; ++r) {
    Watch joiner;
    joiner.expect(members + 1);
    // A member speaks as soon as it has taken the joiner's commit; the joiner
    // has joined when it opens those words.
    speaker->greet_at = members + 1;
    const auto start = Steady::now();
    auto s = SessionHandle::spawn(config_for(server, dir / std::to_string(members) / "joiner", "joiner"), {},
                                  joiner.sink());
    struct Leave {
      SessionHandle& s;
      ~Leave() { s.disconnect(); }
    } leave{s};
    if (!joiner.wait_chat()) {
      std::fprintf(stderr, "round %d: the joiner opened no chat (%s)\n", r, joiner.last().c_str());
      crowd.report();
      return false;
    }
    if (auto t = joiner.logged_in()) login.add(ms(*t - start));
    if (auto t = joiner.secured()) secured.add(ms(*t - start));
    chat.add(ms(*joiner.chat() - start));
    s.disconnect();  // again at the end of the round: returns at once
    // The members commit the leaver's removal before the next round.
    if (!crowd.wait_all(members)) {
      std::fprintf(stderr, "round %d: the leaver was never removed\n", r);
      crowd.report();
      return false;
    }
  }
  std::printf("%3zu members (built in %.1f s): logged in %s, group joined %s, first chat opened %s\n", members,
              built_s, login.text().c_str(), secured.text().c_str(), chat.text().c_str());
  if (crowd.ended() != 0) crowd.report();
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
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 5u);
  std::printf("whole join on loopback, median of %d rounds (fastest to slowest); members on %u threads\n", rounds,
              threads);
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (sizes.empty()) sizes = {16, 128};
  // A size that gives no figure says so and lets the other benchmarks run.
  for (auto members : sizes)
    if (!run(members, rounds, dir, threads)) std::printf("%3zu members: not measured (see above)\n", members);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
