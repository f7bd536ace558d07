/*
 * Drives the app's backend without a window: events go in through event_to_page or an
 * EventLoopHandler, and the JSON texts meant for the page are collected and compared. A connection
 * here is a session that never starts, and its serial decides whether a session event may still
 * change the backend's state. The tests also follow the effects outside the page, namely saved
 * settings and passwords, log lines and the marker file. The last tests need no backend and cover
 * the loop's queue and the serving of page assets.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

#include "korvan/app/assets.hpp"
#include "korvan/app/backend.hpp"
#include "korvan/client/secrets.hpp"
#include "support.hpp"

namespace korvan::app {
namespace {

using json::Value;
namespace fs = std::filesystem;

// The last argument is handed the thread's body and should start it. It returns an error and drops
// the body, so no session code runs and no network is touched.
client::SessionHandle dead_session() {
  // A session whose thread never starts: enough to stand for a connection.
  return client::SessionHandle::spawn_with({}, {}, [](client::UiEvent) {}, {}, [](std::function<void()>) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  });
}

// Holds a backend with its two ways out replaced: texts for the page land in sent_, and events it
// posts to itself land in posted_. Tests call connect, then logged_in or event_to_page, and read
// sent_, the settings or the log.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::test::log_folder();
    ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1);
    backend_.emplace(dir_.path() / "client", dir_.path() / "server",
                     [this](std::string_view m) { sent_.emplace_back(m); }, [this](BackendEvent e) {
                       posted_.push_back(std::move(e));
                     });
  }
  void connect(std::string address, std::optional<std::string> password, bool remember) {
    // Each connection takes a fresh serial. Calling this again replaces the current connection
    // without any end event, which is how the tests set up a replaced session.
    const auto serial = backend_->next_serial++;
    backend_->connection.emplace(Connection{std::move(address), "Ann", std::move(password), remember, serial,
                                            dead_session()});
  }
  void logged_in(std::string server_name) {
    // Uses the serial of the current connection, so connect has to come first.
    event_to_page(*backend_, be::Session{backend_->connection->serial, client::ev::LoggedIn{std::move(server_name), "me", "srv"}});
  }
  // Gives the last n messages, or all of them when there are fewer. The log may hold lines from
  // earlier steps, so tests compare just its end.
  std::vector<std::string> log_tail(std::size_t n) {
    auto all = desktop::test::messages_of(desktop::log_path());
    if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<long>(n));
    return all;
  }
  Value last_recent() {
    // Searches from the newest text back. Keys are written in sorted order, so "recent" comes
    // before "type" and the prefix is enough to tell this event; with none sent, the result is a
    // null value.
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
      if (it->starts_with("{\"recent\"")) return *json::parse(*it);
    return {};
  }

  korvan::test::TempDir dir_;
  std::vector<std::string> sent_;
  std::vector<BackendEvent> posted_;
  // Declared last and so destroyed first, while the lists its callbacks write to still exist.
  std::optional<Backend> backend_;
};

TEST_F(BackendTest, LoginSendsRecentThenLoggedInAndTheThirteenthServerDropsTheOldest) {
  for (int i = 1; i <= 13; ++i) {
    connect("10.0.0." + std::to_string(i) + ":33700", std::nullopt, false);
    // Cleared after connect, so the two texts counted below come from the login alone.
    sent_.clear();
    logged_in("Server " + std::to_string(i));
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_TRUE(sent_[0].starts_with("{\"recent\":[{\"address\":\"10.0.0." + std::to_string(i) + ":33700\""))
        << sent_[0];
    EXPECT_TRUE(sent_[0].ends_with(",\"type\":\"recent\"}"));
    EXPECT_TRUE(sent_[1].starts_with("{\"type\":\"logged_in\"")) << sent_[1];
  }
  const auto& recent = backend_->settings.recent;
  ASSERT_EQ(recent.size(), 12u);
  EXPECT_EQ(recent.front().address, "10.0.0.13:33700");
  EXPECT_EQ(recent.back().address, "10.0.0.2:33700");
  EXPECT_EQ(backend_->settings.name, "Ann");
  // Saved to disk as well.
  EXPECT_EQ(client::Settings::load(dir_.path() / "client").recent, recent);
  EXPECT_EQ(log_tail(1), std::vector<std::string>{"connect: logged in"});
}

// Logs in twice to one address. The second login has a password too, but remember is off, so the
// one saved before must go from the store, and the settings and the page must both say so.
TEST_F(BackendTest, TheRememberChoiceStoresOrRemovesTheSavedPassword) {
  const std::string address = "10.0.0.9:33700";
  connect(address, "secret", true);
  logged_in("S");
  EXPECT_EQ(client::saved_password_load(dir_.path() / "client", address), "secret");
  EXPECT_TRUE(backend_->settings.recent.front().has_password);
  EXPECT_EQ(last_recent().find("recent")->as_array()[0].find("has_password")->as_bool(), true);

  connect(address, "secret", false);
  logged_in("S");
  EXPECT_EQ(client::saved_password_load(dir_.path() / "client", address), std::nullopt);
  EXPECT_FALSE(backend_->settings.recent.front().has_password);
  EXPECT_EQ(last_recent().find("recent")->as_array()[0].find("has_password")->as_bool(), false);
}

TEST_F(BackendTest, EndedLinesNameTheReasonAndHideAddresses) {
  struct Case {
    client::EndReason reason;
    std::string detail, line;
  };
  // An address is hidden together with its port, while the punctuation around it stays:
  // "([2001:db8::1]:33700)," becomes "(<address>),". For the kicked and wrong password cases the
  // detail is not logged at all, and an empty detail leaves no brackets behind.
  const Case cases[] = {
      {client::EndReason::lost, "connection lost 10.0.0.5:33700", "connect: ended Lost (connection lost <address>)"},
      {client::EndReason::kicked, "by 10.0.0.5", "connect: ended Kicked"},
      {client::EndReason::timeout, "", "connect: ended Timeout"},
      {client::EndReason::failed, "no route to ([2001:db8::1]:33700),", "connect: ended Failed (no route to (<address>),)"},
      {client::EndReason::password_wrong, "x", "connect: ended PasswordWrong"},
  };
  for (const auto& c : cases) {
    connect("10.0.0.5:33700", std::nullopt, false);
    sent_.clear();
    event_to_page(*backend_, be::Session{backend_->connection->serial, client::ev::Ended{c.reason, c.detail, true}});
    EXPECT_EQ(log_tail(1), std::vector<std::string>{c.line});
    // An end with the current serial drops the connection, and the page is still told about it
    // exactly once.
    EXPECT_FALSE(backend_->connection);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(sent_[0].starts_with("{\"type\":\"ended\"")) << sent_[0];
  }
}

// Compares serials, not addresses: the old session's end is logged and passed on to the page, but
// the connection made since stays in place.
TEST_F(BackendTest, ALateEndOfAReplacedSessionKeepsTheNewHandle) {
  connect("10.0.0.1:33700", std::nullopt, false);
  const auto old_serial = backend_->connection->serial;
  connect("10.0.0.2:33700", std::nullopt, false);
  event_to_page(*backend_, be::Session{old_serial, client::ev::Ended{client::EndReason::disconnected, "", false}});
  ASSERT_TRUE(backend_->connection);
  EXPECT_EQ(backend_->connection->address, "10.0.0.2:33700");
  EXPECT_EQ(log_tail(1), std::vector<std::string>{"connect: ended Disconnected"});
  EXPECT_EQ(sent_.size(), 1u);  // still delivered
  // A late login of the old one changes nothing either.
  event_to_page(*backend_, be::Session{old_serial, client::ev::LoggedIn{"Old", "me", "srv"}});
  // A login with the old serial must not reach the recent servers, or the list would name a server
  // that is no longer in use.
  EXPECT_TRUE(backend_->settings.recent.empty());
  // The same kind of event with the current serial does clear the connection, so it was the serial
  // that made the difference above.
  event_to_page(*backend_, be::Session{backend_->connection->serial, client::ev::Ended{}});
  EXPECT_FALSE(backend_->connection);
}

TEST_F(BackendTest, WorkResultsBecomeSortedPageEvents) {
  event_to_page(*backend_, be::ServerList{{}, "http 500"});
  event_to_page(*backend_, be::Lan{{{"10.0.0.7:33700", "LAN", "1.6.0", true, "ABCDEFGHIJ", false}}});
  event_to_page(*backend_, be::HostChanged{});
  // Set between the two events on purpose. Both HostChanged and Reach send a "host" event with the
  // state at that moment, so sent_[2] has a null error and sent_[3] carries this text.
  backend_->last_host_error = "port_in_use:33700:33710";
  event_to_page(*backend_, be::Reach{host::ReachResult{}});
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[0], R"({"error":"http 500","servers":[],"type":"server_list"})");
  EXPECT_EQ(sent_[1], R"({"servers":[{"address":"10.0.0.7:33700","name":"LAN","password":true,"short":"ABCDEFGHIJ",)"
                      R"("this_pc":false,"version":"1.6.0"}],"type":"lan"})");
  const auto host = *json::parse(sent_[3]);
  EXPECT_EQ(host.find("type")->as_string(), "host");
  EXPECT_FALSE(host.find("running")->as_bool());
  EXPECT_EQ(host.find("error")->as_string(), "port_in_use:33700:33710");
  EXPECT_TRUE(json::parse(sent_[2])->find("error")->is_null());
}

// The flag for an own server wins over whatever the address says. The names for this PC are
// matched narrowly: "Localhost" with a capital, "[::1]" and a bare "127" all count as direct
// addresses.
TEST(RouteName, Table) {
  const std::tuple<std::string_view, bool, std::string_view> cases[] = {
      {"10.0.0.5:33700", true, "own server"}, {"relay:ABCDEFGHIJ", false, "relay"},
      {"127.0.0.1", false, "this pc"},        {"127.0.0.1:33700", false, "this pc"},
      {"localhost:33700", false, "this pc"},  {"Localhost", false, "direct address"},
      {"[::1]:33700", false, "direct address"}, {"10.0.0.5:33700", false, "direct address"},
      {"127", false, "direct address"},       {"", false, "direct address"},
  };
  for (const auto& [address, own, name] : cases) EXPECT_EQ(route_name(address, own), name) << address;
}

// The handler without a window: replies, the attention rule and the close rules.
class HandlerTest : public BackendTest {
 protected:
  // The hooks read and write the fixture's fields when they are called, so a test can change
  // focused_ after the handler is built.
  EventLoopHandler handler(Executor execute = {}) {
    return EventLoopHandler(*backend_, std::move(execute), marker_,
                            WindowHooks{.request_attention = [this] { ++attention_; },
                                        .focused = [this] { return focused_; },
                                        .quit = [this] { ++quits_; }});
  }
  fs::path marker_ = dir_.path() / "open";
  int attention_ = 0, quits_ = 0;
  bool focused_ = false;
};

// The id comes back as it was sent, whatever its JSON type, and as null when the call had none or
// was not JSON. Objects inside an id are written with sorted keys, so {"b":2,"a":1} returns as
// {"a":1,"b":2}.
TEST_F(HandlerTest, EveryCallGetsOneReplyWithItsId) {
  // Answers the devices call itself and passes other requests on to execute_unavailable, which
  // gives the "not available in this build" reply for qr.
  auto h = handler([](Backend& b, const backend::Request& r) -> expected<Value, desktop::Error> {
    if (std::holds_alternative<backend::req::Devices>(r)) return Value("d");
    return execute_unavailable(b, r);
  });
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":5,"cmd":"attention"})", R"({"data":null,"id":5,"ok":true,"type":"reply"})"},
      {R"({"id":"s","cmd":"devices"})", R"({"data":"d","id":"s","ok":true,"type":"reply"})"},
      {R"({"cmd":"devices"})", R"({"data":"d","id":null,"ok":true,"type":"reply"})"},
      {R"({"id":[1,{"b":2,"a":1}],"cmd":"devices"})", R"({"data":"d","id":[1,{"a":1,"b":2}],"ok":true,"type":"reply"})"},
      {"hello", R"({"error":"unknown request: invalid type: null, expected internally tagged enum Request",)"
                R"("id":null,"ok":false,"type":"reply"})"},
      {R"({"id":3,"cmd":"open_url"})", R"({"error":"unknown request: missing field `url`","id":3,"ok":false,"type":"reply"})"},
      {R"({"id":4,"cmd":"qr","text":"x"})", R"({"error":"not available in this build","id":4,"ok":false,"type":"reply"})"},
  };
  for (const auto& [call, reply] : cases) {
    sent_.clear();
    h.on_event(ue::Page{call});
    ASSERT_EQ(sent_.size(), 1u) << call;
    EXPECT_EQ(sent_[0], reply);
  }
  sent_.clear();
  h.on_event(ue::Page{R"({"id":"x","cmd":"nope"})"});
  ASSERT_EQ(sent_.size(), 1u);
  // Only the start and the end of this reply are compared, so adding a command to the list of
  // expected names does not break the test.
  EXPECT_TRUE(sent_[0].starts_with(R"({"error":"unknown request: unknown variant `nope`, expected )")) << sent_[0];
  EXPECT_TRUE(sent_[0].ends_with(R"(","id":"x","ok":false,"type":"reply"})"));
}

// What counts is the top-level "cmd" of a call that parses. Spacing, key order and extra fields
// make no difference, while a quoted or nested attention call, an array and a text without its
// closing brace ask for nothing.
TEST_F(HandlerTest, AttentionOnlyForTheAttentionCallWhileNotFocused) {
  const struct {
    const char* page;
    bool focused;
    int attention;
  } cases[] = {
      {R"({"id":1,"cmd":"attention"})", true, 0},
      {R"({"id":2,"cmd":"attention"})", false, 1},
      {R"({"id":3,"cmd":"attention","more":[1,2]})", false, 1},
      {R"({"id":4, "cmd": "attention"})", false, 1},
      {R"({"cmd":"attention","id":5})", false, 1},
      // Another call whose text quotes the attention call asks for nothing.
      {R"({"id":6,"cmd":"qr","text":"\"cmd\":\"attention\""})", false, 0},
      {R"({"id":7,"cmd":"qr","text":"x","note":{"cmd":"attention"}})", false, 0},
      {R"(["cmd","attention"])", false, 0},
      {R"({"id":8,"cmd":"attention")", false, 0},
  };
  auto h = handler();
  for (const auto& c : cases) {
    attention_ = 0;
    focused_ = c.focused;
    h.on_event(ue::Page{c.page});
    EXPECT_EQ(attention_, c.attention) << c.page;
  }
}

TEST_F(HandlerTest, CloseRemovesTheMarkerAndAnUpdateKeepsIt) {
  for (const bool update : {false, true}) {
    // The temporary stream creates an empty file and closes it at the end of the statement, so the
    // marker is in place before the handler is built.
    std::ofstream(marker_) << "";
    connect("10.0.0.1:33700", std::nullopt, false);
    // Each round needs a new handler, since one that has been asked to end ignores everything
    // after that.
    auto h = handler();
    quits_ = 0;
    if (update)
      h.on_event(ue::ClosedForUpdate{});
    else
      h.on_close_request();
    EXPECT_EQ(quits_, 1);
    EXPECT_FALSE(backend_->connection);
    // The marker is gone after the window is closed and still there after an update; the loop
    // value is the expected answer.
    EXPECT_EQ(fs::exists(marker_), update);
    EXPECT_EQ(log_tail(1), std::vector<std::string>{update ? "exit: closed for an update" : "exit: window closed"});
    // Nothing is handled once the loop is asked to end.
    sent_.clear();
    // This call normally gets a reply, as the tests above show, so an empty sent_ means that it
    // was dropped. The second close must not ask to quit again.
    h.on_event(ue::Page{R"({"id":1,"cmd":"attention"})"});
    h.on_close_request();
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(quits_, 1);
  }
}

// Two posts before the first pop cause one wake, so whoever is woken has to pop until nothing is
// left and not take one event per wake. After close, post returns false and the event is not kept.
TEST(LoopProxy, KeepsOrderWakesOnceAndDropsAfterClose) {
  int wakes = 0;
  LoopProxy p([&] { ++wakes; });
  EXPECT_TRUE(p.post(ue::Page{"1"}));
  EXPECT_TRUE(p.post(ue::ClosedForUpdate{}));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(std::get<ue::Page>(*p.pop()).text, "1");
  EXPECT_TRUE(std::holds_alternative<ue::ClosedForUpdate>(*p.pop()));
  EXPECT_FALSE(p.pop());
  p.close();
  EXPECT_FALSE(p.post(ue::Page{"2"}));
  EXPECT_FALSE(p.pop());
}

TEST(ServeAsset, PathsCaseEscapesAndTypes) {
  const auto table = page_assets();
  struct Case {
    std::string_view path;
    int status;
    std::string_view type;
  };
  // Leading slashes are dropped, and an empty rest means index.html. Otherwise the path must match
  // exactly: case counts, "%20" is not decoded, and a slash at the end makes it another name.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"", 200, "text/html; charset=utf-8"},
      {"//index.html", 200, "text/html; charset=utf-8"},
      {"/Index.html", 404, ""},
      {"/index.html%20", 404, ""},
      {"/index.html/", 404, ""},
      {"/core.wasm", 200, "application/octet-stream"},
      {"/manifest.webmanifest", 200, "application/octet-stream"},
      {"/THIRD-PARTY-NOTICES.txt", 200, "text/plain; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/nope/app.js", 404, ""},
  };
  for (const auto& c : cases) {
    const auto a = serve_asset(table, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    // A missing page has an empty type here, though its body is the plain text "not found".
    EXPECT_EQ(a.content_type, c.type) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(a.body.data()), a.body.size()), "not found");
    }
  }
  const auto index = serve_asset(table, "/");
  EXPECT_EQ(index.body.data(), table[3].bytes.data());  // served in place, not copied
  // The pointer check above relies on this position. If assets are added or reordered so that
  // index.html moves, both indexes have to follow.
  EXPECT_EQ(table[3].path, "index.html");
  // The type follows the ending in exact case, so "a.JS" falls back to the general binary type. A
  // name without a dot is looked up whole, which is why "js" counts as a script, and unknown
  // endings such as ".htaccess" also get the fallback.
  const std::pair<std::string_view, std::string_view> types[] = {
      {"a.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},            {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},                    {"favicon.ico", "image/x-icon"},
      {"a.woff2", "font/woff2"},                 {"a.JS", "application/octet-stream"},
      {"js", "text/javascript; charset=utf-8"},  {".htaccess", "application/octet-stream"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace korvan::app
