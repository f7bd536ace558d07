// "connect" against sessions whose connection never comes: what the session
// is started with, what a refused call leaves alone, and the replacement of
// a running session.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "korvan/backend/shared_steps.hpp"
#include "korvan/client/secrets.hpp"

namespace korvan::backend::test {
namespace {

// Every connection attempt waits until the session gives up on it.
class Hanging final : public client::Transport {
  // The wait has no deadline of its own, so the coroutine resumes when the session cancels it.
  // Until then no connection and no failure is reported, which keeps a session in its connecting
  // state for as long as a test needs it.
  asio::awaitable<expected<client::Connection, LinkError>> connect(asio::ip::udp::endpoint,
                                                                    std::optional<std::string>) override {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    std::error_code ec;
    // redirect_error puts the cancellation into ec instead of throwing it, so the coroutine goes
    // on to return an ordinary LinkError.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return unexpected(LinkError::connect("gave up"));
  }
  asio::awaitable<expected<client::Connection, client::RelayConnectError>> connect_relay(
      std::string, std::string, std::weak_ptr<void>) override {
    // The relay route hangs in the same way, so a session that tries it gets no further than one
    // on the direct route.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return unexpected(client::RelayConnectError{});
  }
};

// Replaces the backend's session_start hook: real sessions run, but over the Hanging transport,
// and the config the backend built for each is kept in started_. The checks read started_ straight
// after connect() returns, so they rely on the hook running inside the call.
class ConnectTest : public BackendFixture {
 protected:
  ConnectTest() {
    b_->session_start = [this](client::SessionConfig c, client::Settings s, client::EventSink sink) {
      // The copy has to be taken here, because c is moved into spawn at the end of the hook.
      started_.push_back(c);
      client::SessionOptions o;
      o.transport = std::make_shared<Hanging>();
      return client::SessionHandle::spawn(std::move(c), std::move(s), std::move(sink), std::move(o));
    };
  }
  // With use_saved left at false, an empty password means none at all, even when one is saved for
  // the address.
  Answer connect(std::string address, std::string name, std::string password = "", bool use_saved = false) {
    return call(req::Connect{std::move(address), std::move(name), std::move(password), false, use_saved});
  }
  // Waits for the end that the session with this serial reports.
  std::optional<client::ev::Ended> ended(std::uint64_t serial) {
    std::optional<client::ev::Ended> found;
    // The predicate looks through the whole queue again on every wake-up and removes nothing, so
    // events of other sessions stay there for a later take(). If no matching end comes within the
    // default 20 seconds, the result is empty.
    events_->wait([&](const std::deque<app::BackendEvent>& all) {
      for (const auto& e : all)
        if (const auto* s = std::get_if<app::be::Session>(&e); s && s->serial == serial)
          if (const auto* end = std::get_if<client::ev::Ended>(&s->event)) found = *end;
      return found.has_value();
    });
    return found;
  }
  std::vector<client::SessionConfig> started_;
};

TEST_F(ConnectTest, SessionSettingsFromAddressesAndLinks) {
  struct Case {
    std::string address, name;
    std::string session_address, session_name;
    std::optional<std::string> key, invite;
    std::optional<std::uint32_t> channel;
  };
  const Case cases[] = {
      {" 127.0.0.1:40002 \t", "  Ann ", "127.0.0.1:40002", "Ann", {}, {}, 2},
      {"https://web.example/#a=127.0.0.1&k=SERVERKEY&i=CODE7", "Ann", "127.0.0.1:33700", "Ann", "SERVERKEY", "CODE7", {}},
      {"https://web.example/#a=127.0.0.1&q=40001&k=SERVERKEY", "Ann", "127.0.0.1:40001", "Ann", "SERVERKEY", {}, 2},
      {"korvan://127.0.0.1:40003/?k=SERVERKEY&i=CODE8", "Bo", "127.0.0.1:40003", "Bo", "SERVERKEY", "CODE8", {}},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that the size check below counts this connect alone. The session of
    // the row before is still running and gets replaced.
    started_.clear();
    ASSERT_TRUE(connect(c.address, c.name)) << c.address;
    ASSERT_EQ(started_.size(), 1u) << c.address;
    const auto& s = started_[0];
    EXPECT_EQ(s.address, c.session_address) << c.address;
    EXPECT_EQ(s.name, c.session_name);
    EXPECT_EQ(s.server_key, c.key) << c.address;
    EXPECT_EQ(s.invite_code, c.invite) << c.address;
    EXPECT_EQ(s.join_channel, c.channel) << c.address;
    EXPECT_EQ(s.data_dir, b_->data_dir);
    EXPECT_EQ(s.client, "korvan-app");
    EXPECT_TRUE(s.with_audio);
    ASSERT_TRUE(b_->connection);
    EXPECT_EQ(b_->connection->address, c.session_address);
    EXPECT_EQ(b_->connection->name, c.session_name);
  }
  // The log names the route, never the address.
  const std::string log = korvan::test::read(log_file());
  EXPECT_NE(log.find("connect: this pc"), std::string::npos);
  // The log is shared by the whole process, so this also searches what earlier tests wrote. A port
  // checked for absence here must not be logged by another test.
  EXPECT_EQ(log.find("40002"), std::string::npos);
}

TEST_F(ConnectTest, PasswordGivenSavedOrNone) {
  const std::string address = "127.0.0.1:40010";
  // Saved under the address without blanks, which is the form the lookup has to arrive at.
  ASSERT_TRUE(client::saved_password_set(b_->settings, b_->data_dir, address, std::string("saved-one")));
  struct Case {
    std::string address, password;
    bool use_saved;
    std::optional<std::string> used;
  };
  // A typed password wins over the saved one even with use_saved set. The saved one is used when
  // the field is empty and use_saved is true; otherwise the session gets nullopt, not an empty
  // string.
  const Case cases[] = {
      {address, "typed", true, "typed"},
      {address, "", true, "saved-one"},
      {" " + address, "", true, "saved-one"},  // looked up by the trimmed address
      {address, "", false, std::nullopt},
      {"127.0.0.1:40011", "", true, std::nullopt},  // nothing saved there
  };
  for (const auto& c : cases) {
    started_.clear();
    ASSERT_TRUE(connect(c.address, "Ann", c.password, c.use_saved));
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].password, c.used) << c.address << " " << c.password << " " << c.use_saved;
    // The connection keeps the password that was really used, so a saved one shows up here
    // although the request carried none.
    EXPECT_EQ(b_->connection->password, c.used);
  }
}

TEST_F(ConnectTest, RefusedAddressOrNameLeavesTheSessionRunning) {
  ASSERT_TRUE(connect("127.0.0.1:40020", "Ann"));
  // The serial tells sessions apart: if it is unchanged after a refusal, the running session was
  // not replaced.
  const auto serial = b_->connection->serial;
  // Blanks alone count as empty. In the last row both fields are empty and the answer is
  // "address", so the address is checked before the name.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"   ", "Ann", "address"},
      {"127.0.0.1:40021", " \t ", "name"},
      {"", "", "address"},
  };
  for (const auto& [address, name, error] : cases) {
    const auto a = connect(address, name);
    ASSERT_FALSE(a) << address;
    EXPECT_EQ(a.error().text(), error);
    ASSERT_TRUE(b_->connection);
    EXPECT_EQ(b_->connection->serial, serial);
  }
  // The one entry is from the connect at the top; no refused call got as far as starting a
  // session.
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(ConnectTest, SecondConnectEndsTheFirstAtOnce) {
  ASSERT_TRUE(connect("127.0.0.1:40030", "Ann"));
  const auto first = b_->connection->serial;
  const auto answer = connect("127.0.0.1:40031", "Ann");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  ASSERT_TRUE(b_->connection);
  const auto second = b_->connection->serial;
  EXPECT_NE(second, first);
  // The first one was told to end; the second one runs on.
  const auto end = ended(first);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, client::EndReason::cancelled);
  for (const auto& e : events_->take()) {
    if (const auto* s = std::get_if<app::be::Session>(&e)) {
      EXPECT_FALSE(s->serial == second && std::holds_alternative<client::ev::Ended>(s->event));
    }
  }
  EXPECT_EQ(b_->connection->serial, second);
}

TEST_F(ConnectTest, SessionThatCannotStartEndsOnce) {
  // A thread that cannot be made still gives one "ended" {failed}.
  b_->session_start = [](client::SessionConfig c, client::Settings s, client::EventSink sink) {
    // The last argument stands in for the thread starter and reports an error without running the
    // function it was given. A handle still comes back, so connect succeeds and the failure
    // arrives as an event.
    return client::SessionHandle::spawn_with(std::move(c), std::move(s), std::move(sink), {},
                                             [](std::function<void()>) { return std::make_error_code(std::errc::resource_unavailable_try_again); });
  };
  ASSERT_TRUE(connect("127.0.0.1:40040", "Ann"));
  const auto end = ended(b_->connection->serial);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, client::EndReason::failed);
}

}  // namespace
}  // namespace korvan::backend::test
