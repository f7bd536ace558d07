// Client sessions, each on its own thread, against a real korvan-server on
// loopback: trust on first contact, both meet in the Lobby and chat, and a
// restarted client keeps its pin and connects without asking.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "korvan/client/session.hpp"
#include "korvan/server/core/start.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;

namespace {

// What one session told its front end, from the session's thread.
class Recorder {
 public:
  EventSink sink() {
    return [this](UiEvent e) {
      std::lock_guard lock(m_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(m_);
    std::vector<T> out;
    for (auto& e : events_)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  template <class T>
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const UiEvent& e) {
               return std::holds_alternative<T>(e);
             })) >= n;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<UiEvent> events_;
};

struct LoopbackServer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  identity::Identity id = identity::Identity::generate();
  std::optional<server::ServerHandle> handle;
  std::thread thread;

  LoopbackServer() {
    server::StartConfig c;
    c.name = "Loopback party";
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.lan = false;
    auto h = server::bind_and_start(io.get_executor(), c, id);
    if (h) handle.emplace(std::move(*h));
    thread = std::thread([this] { io.run(); });
  }
  ~LoopbackServer() {
    // The server's own stop: every connection drains before its state goes.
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

SessionConfig config_for(const std::string& address, const std::filesystem::path& dir, std::string name) {
  SessionConfig c;
  c.address = address;
  c.data_dir = dir;
  c.name = std::move(name);
  c.with_audio = false;
  return c;
}

// Logs in, answering the trust question with yes when it comes.
bool log_in(SessionHandle& s, Recorder& r) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (!r.all<ev::LoggedIn>().empty()) return true;
    if (!r.all<ev::Ended>().empty()) return false;
    if (r.wait_for<ev::Trust>(1, 50ms) && r.all<ev::Trust>().size() == 1 && r.all<ev::LoggedIn>().empty()) {
      s.send(cmd::Trust{true});
      if (!r.wait_for<ev::LoggedIn>(1)) return false;
    }
  }
  return !r.all<ev::LoggedIn>().empty();
}

TEST(ClientServerLive, TwoClientsTrustMeetAndChatAndARestartKeepsThePin) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  const std::string fp = identity::fingerprint(server.id.public_key());

  Recorder ann_events, bob_events;
  auto ann = SessionHandle::spawn(config_for(server.address(), dir.path() / "ann", "Ann"), {}, ann_events.sink());
  ASSERT_TRUE(log_in(ann, ann_events));
  auto bob = SessionHandle::spawn(config_for(server.address(), dir.path() / "bob", "Bob"), {}, bob_events.sink());
  ASSERT_TRUE(log_in(bob, bob_events));
  ASSERT_EQ(ann_events.all<ev::Trust>().size(), 1u);
  EXPECT_EQ(ann_events.all<ev::LoggedIn>()[0].server, fp);
  EXPECT_EQ(ann_events.all<ev::LoggedIn>()[0].server_name, "Loopback party");

  // Bob joins the Lobby's group a moment after his login; until then Ann's
  // words cannot reach him, so she says it again until they do.
  bool heard = false;
  for (int i = 0; i < 40 && !heard; ++i) {
    ann.send(cmd::Chat{"hello, Bob", std::nullopt});
    heard = bob_events.wait_for<ev::Chat>(1, 500ms);
  }
  ASSERT_TRUE(heard);
  const auto got = bob_events.all<ev::Chat>()[0];
  EXPECT_EQ(got.text, "hello, Bob");
  EXPECT_EQ(got.from, "Ann");
  EXPECT_FALSE(got.me);
  ASSERT_FALSE(ann_events.all<ev::Chat>().empty());
  EXPECT_TRUE(ann_events.all<ev::Chat>()[0].me);

  ann.disconnect();
  ASSERT_EQ(ann_events.all<ev::Ended>().size(), 1u);
  EXPECT_EQ(ann_events.all<ev::Ended>()[0].reason, EndReason::disconnected);

  // The second run finds the pin and asks nothing.
  Recorder again;
  auto ann2 = SessionHandle::spawn(config_for(server.address(), dir.path() / "ann", "Ann"), {}, again.sink());
  ASSERT_TRUE(again.wait_for<ev::LoggedIn>(1));
  EXPECT_TRUE(again.all<ev::Trust>().empty());
  ann2.disconnect();
  bob.disconnect();
  EXPECT_EQ(again.all<ev::Ended>().size(), 1u);
  EXPECT_EQ(bob_events.all<ev::Ended>().size(), 1u);
}

}  // namespace
