// The admin API server over raw loopback sockets: every refusal with its
// exact answer, the connection limits, a throwing command and a slow one.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api_socket.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/server/api/request.hpp"
#include "korvan/server/api/server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// 64 hex characters with the letters in lower case. The refusal cases build on that: upper_key
// differs from it in case alone, and the final 'f' lets a test change the case of a single byte.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Holds "users.list" on the pool until the test lets it go.
struct HeldListing {
  std::mutex m;
  std::condition_variable cv;
  // Both flags are read and written under m. They carry the two directions of the handshake over
  // one cv: running goes from the pool thread to the test, released from the test to the pool
  // thread.
  bool running = false, released = false;

  // Before each use: a repeated test finds it as new.
  void reset() {
    std::lock_guard l(m);
    running = released = false;
  }
  // Called on a pool thread through fake_execute. wait_for gives up m while it sleeps, so
  // until_running() and release() can take it meanwhile. A release that came first is not lost,
  // because the predicate is tested before sleeping.
  void run() {
    std::unique_lock l(m);
    running = true;
    cv.notify_all();
    // Bounded, so a failed test cannot keep the pool from joining.
    cv.wait_for(l, 60s, [&] { return released; });
  }
  // Returns false after 10 s without a start, so the test fails there instead of hanging.
  bool until_running() {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return running; });
  }
  void release() {
    {
      // The inner block drops the lock before notify_all, so a woken thread does not block on m
      // again at once.
      std::lock_guard l(m);
      released = true;
    }
    cv.notify_all();
  }
};
// Global because fake_execute is a plain function and has no other way to reach this state.
HeldListing held_listing;

// The fake executor answers with the command's method; "server.stop"
// throws and "users.list" runs until released.
admin::Result fake_execute(admin::Command command) {
  auto method = std::string(command.method());
  if (method == "server.stop") throw std::runtime_error("boom");
  // Blocks this one pool thread; the pool has four.
  if (method == "users.list") held_listing.run();
  auto data = json::Value::object();
  data.set("cmd", method);
  return data;
}

// Runs the accept loop on a thread of its own, so that a test can use blocking sockets against it
// from the test's thread.
struct ApiServer {
  asio::io_context io;
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(4);
  std::uint16_t port = 0;
  int listening = -1;  // the listener's socket, for looking at its queue
  std::thread runner;

  explicit ApiServer(api::ServeOptions options = {}) {
    // Port 0 lets the kernel pick a free one. The constructor already listens, so a client may
    // connect before the loop has run.
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    port = listener.local_endpoint().port();
    // A second descriptor for the same socket, taken before the acceptor is moved away, so that
    // accept_queue() can still ask about it. The destructor closes it.
    listening = ::dup(listener.native_handle());
    // Spawned before the thread starts, because io.run() returns at once when it finds no work.
    asio::co_spawn(io, api::accept_loop(std::move(listener), kKey, pool, fake_execute, options), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~ApiServer() {
    // stop() makes run() return although connections may still be open. pool->join() then waits
    // for a command that is still running, so a held listing delays it until it is released or its
    // 60 s are over.
    io.stop();
    runner.join();
    pool->join();
    ::close(listening);
  }
};

// head_lines must be empty or end in CRLF, as Content-Length is appended right after it. The
// length is counted from body, so the cases with a wrong or missing length write their request by
// hand.
std::string request(std::string_view head_lines, std::string_view body) {
  return "POST /v1/command HTTP/1.1\r\n" + std::string(head_lines) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// The port named here is not the one the test connects to, which is ephemeral: the Host header is
// held against 33703 whatever port the listener has.
const std::string kGood = "Host: 127.0.0.1:33703\r\nAuthorization: Bearer " + kKey + "\r\n";

// Builds the whole response byte for byte, so a changed header, header order or length fails the
// comparison.
std::string answer(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

const std::string kStatusOk = answer(200, "OK", R"({"data":{"cmd":"status"},"ok":true})");
const std::string kMalformed = answer(400, "Bad Request", R"({"error":"invalid","message":"malformed request","ok":false})");
const std::string kTooLarge = answer(413, "Payload Too Large", R"({"error":"invalid","message":"request too large","ok":false})");
const std::string kMisdirected =
    answer(421, "Misdirected Request", R"({"error":"refused","message":"only 127.0.0.1 or localhost","ok":false})");
const std::string kUnauthorized =
    answer(401, "Unauthorized", R"({"error":"unauthorized","message":"wrong or missing admin key","ok":false})");
const std::string kNotFound = answer(404, "Not Found", R"({"error":"not_found","message":"unknown path","ok":false})");
const std::string kUsePost = answer(405, "Method Not Allowed", R"({"error":"invalid","message":"use POST","ok":false})");

// Takes the expected message from the command parser itself, so the socket cases check that the
// server passes the parser's text on. A body that does parse gives the message "read" instead,
// which shows up as a mismatch.
std::string unreadable(std::string_view body) {
  auto e = admin::Command::from_json_str(body);
  auto text = json::Value::object();
  text.set("error", "invalid");
  text.set("message", e ? std::string("read") : e.error().text());
  text.set("ok", false);
  return answer(400, "Bad Request", json::compact(text));
}

struct Case {
  const char* name;
  std::string request;
  std::string answer;
};

TEST(AdminApiServer, AnswersEveryRequestAsItShould) {
  const std::string cmd = R"({"cmd":"status"})";
  const std::string auth = "Authorization: Bearer " + kKey + "\r\n";
  // cmd is 16 bytes, so 65520 spaces bring the body to exactly 65536, which is still accepted. The
  // case that adds one more space, 65537, must be refused. JSON allows the trailing blanks.
  std::string padded = cmd + std::string(65536 - cmd.size(), ' ');
  // "setup.import" alone may carry more, and only with the host and key right.
  const std::string import = R"({"cmd":"setup.import","setup":{}})";
  // 33 bytes of JSON and 200000 spaces make 200033 bytes: over 65536, yet far under the 8388609
  // that a later case has refused.
  const std::string big_import = import + std::string(200'000, ' ');
  // Ends the head, and the cases using it send no body. Their 413 is therefore decided on the
  // declared length; a server that waited for the body would meet the end of input and answer 400.
  const std::string big_length = "Content-Length: " + std::to_string(big_import.size()) + "\r\n\r\n";
  std::string upper_key = kKey;
  // toupper needs a value in the range of unsigned char. Digits stay as they are, so only the
  // letters change.
  for (auto& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Some cases break several rules at once and so fix the order of the checks: a length of 65537
  // without a host gives 413, a wrong host with a wrong key 421, and GET on an unknown path 404,
  // not 405. With a space before the colon the header does not count as Content-Length, so the
  // body reads as empty although 16 bytes follow.
  const Case cases[] = {
      {"the request", request(kGood, cmd), kStatusOk},
      {"host in capitals", request("Host: LOCALHOST:33703\r\n" + auth, cmd), kStatusOk},
      {"other headers and case of names", request("host:  127.0.0.1:33703 \r\nAUTHORIZATION: Bearer " + kKey +
                                                  "\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n",
                                              cmd),
       kStatusOk},
      {"no host", request(auth, cmd), kMisdirected},
      {"host without port", request("Host: 127.0.0.1\r\n" + auth, cmd), kMisdirected},
      {"other port", request("Host: 127.0.0.1:33704\r\n" + auth, cmd), kMisdirected},
      {"host before key", request("Host: example.com:33703\r\nAuthorization: Bearer nope\r\n", cmd), kMisdirected},
      {"no key", request("Host: 127.0.0.1:33703\r\n", cmd), kUnauthorized},
      {"bearer in lower case", request("Host: 127.0.0.1:33703\r\nAuthorization: bearer " + kKey + "\r\n", cmd),
       kUnauthorized},
      {"two spaces", request("Host: 127.0.0.1:33703\r\nAuthorization: Bearer  " + kKey + "\r\n", cmd), kUnauthorized},
      {"key in other case", request("Host: 127.0.0.1:33703\r\nAuthorization: Bearer " + upper_key + "\r\n", cmd),
       kUnauthorized},
      {"key one short", request("Host: 127.0.0.1:33703\r\nAuthorization: Bearer " + kKey.substr(1) + "\r\n", cmd),
       kUnauthorized},
      {"GET", "GET /v1/command HTTP/1.1\r\n" + kGood + "\r\n", kUsePost},
      {"longer path", "POST /v1/commands HTTP/1.1\r\n" + kGood + "\r\n", kNotFound},
      {"query string", "POST /v1/command?x=1 HTTP/1.1\r\n" + kGood + "\r\n", kNotFound},
      {"GET elsewhere", "GET / HTTP/1.1\r\n" + kGood + "\r\n", kNotFound},
      {"no path", "POST\r\n" + kGood + "\r\n", kNotFound},
      {"largest body", request(kGood, padded), kStatusOk},
      {"body too large, whatever host", "POST /v1/command HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", kTooLarge},
      {"an import over 64 KiB", request(kGood, big_import), answer(200, "OK", R"({"data":{"cmd":"setup.import"},"ok":true})")},
      {"another command over 64 KiB", request(kGood, padded + " "), kTooLarge},
      {"an import over 64 KiB without the key", "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1:33703\r\n" + big_length,
       kTooLarge},
      {"an import over 64 KiB to another host", "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAuthorization: Bearer " +
                                                   kKey + "\r\n" + big_length,
       kTooLarge},
      {"an import past its own bound", "POST /v1/command HTTP/1.1\r\n" + kGood + "Content-Length: 8388609\r\n\r\n",
       kTooLarge},
      {"length -1", "POST /v1/command HTTP/1.1\r\n" + kGood + "Content-Length: -1\r\n\r\n", kMalformed},
      {"length with a letter", "POST /v1/command HTTP/1.1\r\n" + kGood + "Content-Length: 12a\r\n\r\n", kMalformed},
      {"empty length", "POST /v1/command HTTP/1.1\r\n" + kGood + "Content-Length:\r\n\r\n", kMalformed},
      {"length with +", "POST /v1/command HTTP/1.1\r\n" + kGood + "Content-Length: +16\r\n\r\n" + cmd, kStatusOk},
      {"space before the colon", "POST /v1/command HTTP/1.1\r\n" + kGood + "Content-Length : 16\r\n\r\n" + cmd,
       unreadable("")},
      {"no length", "POST /v1/command HTTP/1.1\r\n" + kGood + "\r\n", unreadable("")},
      {"head not UTF-8", "POST /v1/command HTTP/1.1\r\n" + kGood + "X: \xff\r\nContent-Length: 16\r\n\r\n" + cmd,
       kMalformed},
      {"head never ends", std::string(8193, 'a'), kTooLarge},
      {"ends inside the head", "POST /v1/command HTTP/1.1\r\n" + kGood, kMalformed},
      {"ends inside the body", request(kGood, cmd).substr(0, request(kGood, cmd).size() - 3), kMalformed},
      {"bytes after the body", request(kGood, cmd) + "POST /v1/command HTTP/1.1\r\n", kStatusOk},
      {"unknown method", request(kGood, R"({"cmd":"nope"})"), unreadable(R"({"cmd":"nope"})")},
      {"not JSON", request(kGood, "{\"cmd\":"), unreadable("{\"cmd\":")},
      {"string not UTF-8", request(kGood, "{\"cmd\":\"\xc3\"}"), unreadable("{\"cmd\":\"\xc3\"}")},
  };
  // One server answers the whole table, so a request that upset it would show in the cases after
  // it.
  ApiServer server;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(server.port, c.request), c.answer);
  }
}

TEST(AdminApiServer, EmptyBodyReadsAsAnEmptyInput) {
  // Pins the parser's wording here, since unreadable() follows any change of it unnoticed.
  EXPECT_EQ(unreadable(""), answer(400, "Bad Request",
                                   R"({"error":"invalid","message":"EOF while parsing a value at line 1 column 0","ok":false})"));
}

TEST(AdminApiServer, AThrowingCommandIsAnsweredAndTheNextOneWorks) {
  ApiServer server;
  // The status is 200 although the command failed: the failure is told in the body, with the
  // exception's text at the end of the message.
  EXPECT_EQ(round_trip(server.port, request(kGood, R"({"cmd":"server.stop"})")),
            answer(200, "OK", R"({"error":"failed","message":"command failed: boom","ok":false})"));
  EXPECT_EQ(round_trip(server.port, request(kGood, R"({"cmd":"status"})")), kStatusOk);
}

TEST(AdminApiServer, SixtyFifthIdleConnectionIsClosedAtOnce) {
  ApiServer server({3s, 10s});
  std::vector<int> idle;
  // connect returns once the kernel has queued the connection, not once the loop has accepted it.
  // Hence the wait for an empty queue before the extra connection is made and timed.
  for (std::size_t i = 0; i < api::kConnections; ++i) idle.push_back(connect_to(server.port));
  // The loop takes all 64 before the next one comes.
  ASSERT_TRUE(eventually([&] { return accept_queue(server.listening).waiting == 0; }));
  int extra = connect_to(server.port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(extra, 10000), "");
  // read_all also returns an empty string when its 10 s run out, so the time is what proves the
  // close. Being under 2500 ms, it cannot be the 3 s deadline of the idle connections either.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ::close(extra);
  // All go at their deadline without a word; then new ones are served.
  for (int fd : idle) EXPECT_EQ(read_all(fd, 10000), "");
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(round_trip(server.port, request(kGood, R"({"cmd":"status"})")), kStatusOk);
}

TEST(AdminApiServer, ASlowCommandIsStillAnswered) {
  // Held on the pool past the deadline: the connection waits for it.
  held_listing.reset();
  ApiServer server({1s, 10s});
  // Declared after server, so on an early return its destructor, which waits for the thread, runs
  // while the server still exists.
  auto slow = std::async(std::launch::async, [&] {
    return round_trip(server.port, request(kGood, R"({"cmd":"users.list"})"), 30000);
  });
  // The idle connection may be made only after this, or its deadline could come before the slow
  // one's.
  ASSERT_TRUE(held_listing.until_running());
  // Accepted after the slow one, an idle connection is closed at its own
  // deadline, which is past the slow one's.
  int idle = connect_to(server.port);
  EXPECT_EQ(read_all(idle, 10000), "");
  ::close(idle);
  // A wait of 0 s just asks whether the answer is there; timeout means that it is not.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "answered before the command ended";
  held_listing.release();
  EXPECT_EQ(slow.get(), answer(200, "OK", R"({"data":{"cmd":"users.list"},"ok":true})"));
}

// Read boundaries the socket tests cannot choose.
TEST(AdminApiRequestReader, HeadLimitIsTestedAfterEachRead) {
  // 27 bytes of request line, 3 of "X: ", 8300 of filler and 4 of line ends make 8334, which is
  // 142 over the bound of 8192.
  const std::string head = "POST /v1/command HTTP/1.1\r\nX: " + std::string(8300, 'a') + "\r\n\r\n";
  api::RequestReader whole;
  EXPECT_EQ(whole.feed(head.substr(0, 8000)), api::RequestReader::Step::more);
  // The read that crosses 8192 bytes brings the end of the head.
  EXPECT_EQ(whole.feed(head.substr(8000)), api::RequestReader::Step::done);

  api::RequestReader cut;
  EXPECT_EQ(cut.feed(head.substr(0, 8000)), api::RequestReader::Step::more);
  // 8000 + 193 = 8193 bytes, one over the bound, and the blank line has not come yet.
  EXPECT_EQ(cut.feed(head.substr(8000, 193)), api::RequestReader::Step::refused);
  EXPECT_EQ(cut.refusal(), api::Status::too_large);
}

TEST(AdminApiRequestReader, KeepsTheLastHeadersAndExactlyTheBody) {
  api::RequestReader r;
  // Header names match in any case and the last of a repeated one wins: the length is 3, not 9, so
  // "abc" is the body and "def" is left out. The host is put in lower case, and the authorization
  // loses the blanks around it.
  auto step = r.feed("PUT  /x HTTP/1.0\r\nHost: A\r\nhost: LocalHost:33703\r\nAuthorization: one\r\n"
                     "authorization:  two \r\nContent-Length: 9\r\ncontent-length: 3\r\n\r\nabcdef");
  ASSERT_EQ(step, api::RequestReader::Step::done);
  auto& q = r.request();
  EXPECT_EQ(q.method, "PUT");
  EXPECT_EQ(q.path, "");  // two spaces make an empty piece
  EXPECT_EQ(q.host, "localhost:33703");
  EXPECT_EQ(q.authorization, "two");
  EXPECT_EQ(q.body, "abc");
}

TEST(AdminApiRequestReader, KeyComparisonIsByBytes) {
  EXPECT_TRUE(api::same_key(kKey, kKey));
  // Same length and one byte apart, 'F' for 'f': hex digits are not compared by value.
  EXPECT_FALSE(api::same_key(kKey.substr(0, 63) + "F", kKey));
  EXPECT_FALSE(api::same_key("", kKey));
}

}  // namespace
}  // namespace korvan::test
