// The blocking admin API client against canned servers on loopback: what it
// sends, and how every kind of answer and failure comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api_socket.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/server/api/client.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

// Takes one connection, reads the request (head and announced body), sends
// `answer` and closes; the request comes back through the future.
std::future<std::string> answer_once(Listener& l, std::string answer) {
  // The task owns its copy of the answer but only borrows the listener's descriptor, so the
  // listener must outlive it. The async policy starts it at once; a deferred task would not accept
  // until someone waited on the future, after the client's blocking call.
  return std::async(std::launch::async, [fd = l.fd, answer = std::move(answer)] {
    int c = ::accept(fd, nullptr, nullptr);
    std::string got;
    char buf[4096];
    // A read can end anywhere, so the head is searched for again in all that has arrived. The
    // request is complete at the end of the head, plus 4 for the blank line, plus the announced
    // length; without such a header the length is 0.
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = got.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) break;
      }
      auto n = ::recv(c, buf, sizeof buf, 0);
      // A client that closes early or fails ends the loop, and the future then gives the part
      // received.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Sent only after the request has been read, since closing a socket with unread data can reset
    // the connection and lose the answer.
    send_all(c, answer);
    ::close(c);
    return got;
  });
}

std::string http(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

// One canned answer and its expected outcome. With both value and failure null, the call must fail
// with a text of which only the beginning is fixed.
struct Row {
  const char* name;
  std::string answer;
  const char* value;    // the answer read back, or nullptr
  const char* failure;  // the text, when the call fails
};

TEST(AdminApiClient, AnswersAndTheirFailures) {
  // Five MiB of spaces between brackets is valid JSON as a whole. Cut at 4 MiB it loses the
  // closing bracket, so the parser runs into the end of the input.
  const std::string big = "HTTP/1.1 200 OK\r\n\r\n[" + std::string(5 * 1024 * 1024, ' ') + "]";
  // An HTTP error status is no failure of the call: the body is handed back whatever the first
  // line says. In the row with trailing text, the object takes 11 characters and a space follows,
  // so the stray x is at column 13.
  const Row rows[] = {
      {"ok answer", http("200 OK", R"({"data":{"name":"LAN"},"ok":true})"), R"({"data":{"name":"LAN"},"ok":true})",
       nullptr},
      {"401 body is the answer", http("401 Unauthorized", R"({"error":"unauthorized","message":"wrong or missing admin key","ok":false})"),
       R"({"error":"unauthorized","message":"wrong or missing admin key","ok":false})", nullptr},
      {"status line never examined", "garbage\r\n\r\n {\"ok\":true} \n", R"({"ok":true})", nullptr},
      {"no header end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}", nullptr, "malformed answer from the server"},
      {"nothing at all", "", nullptr, "malformed answer from the server"},
      {"not one value", http("200 OK", R"({"ok":true} x)"), nullptr,
       "unreadable answer: trailing characters at line 1 column 13"},
      {"cut at 4 MiB", big, nullptr, nullptr},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Listener l;
    // A fresh listener for each row, because answer_once takes a single connection.
    auto request = answer_once(l, row.answer);
    auto got = api::send_command_to(l.port, kKey, *json::parse(R"({"cmd":"status"})"));
    request.wait();
    if (row.value) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(json::compact(*got), row.value);
    } else if (row.failure) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), row.failure);
    } else {
      ASSERT_FALSE(got);
      // rfind from position 0 tests for a prefix; the rest of the text, with the place of the
      // error, is left open.
      EXPECT_EQ(got.error().text().rfind("unreadable answer: EOF while parsing", 0), 0u) << got.error().text();
    }
  }
}

TEST(AdminApiClient, SendsExactlyTheRequest) {
  Listener l;
  auto request = answer_once(l, http("200 OK", R"({"ok":true})"));
  // Members go out in byte order; the key goes unchanged, capitals and all.
  auto command = json::parse(R"({"send":true,"note":"no sound","cmd":"problem.report"})");
  ASSERT_TRUE(api::send_command_to(l.port, kKey, *command));
  const std::string body = R"({"cmd":"problem.report","note":"no sound","send":true})";
  // Compared as a whole, so a changed, added or reordered header fails the test. The port in the
  // Host line is a fixed text and does not follow l.port.
  EXPECT_EQ(request.get(), "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1:33703\r\nAuthorization: Bearer " + kKey +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
}

TEST(AdminApiClient, RefusedConnectionFailsAtOnceWithoutRetry) {
  auto port = closed_port();
  auto start = std::chrono::steady_clock::now();
  // A retry would first wait the whole pause.
  auto got = api::send_command_to(port, kKey, json::Value::object(), {2000ms, 5000ms, std::nullopt});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no Korvan server is running on this PC");
  // Four seconds is less than the 5000 ms pause passed above, so passing rules out a retry after a
  // refusal.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(AdminApiClient, TimedOutConnectIsTriedOnceMore) {
  // A listener whose backlog is full drops further handshakes, so connecting
  // times out instead of being refused.
  Listener l(0);
  std::vector<int> fillers;
  // The sockets are non-blocking, so connect returns at once and its result does not matter here.
  // They only have to occupy the queue.
  for (int i = 0; i < 4; ++i) {
    int fd = loopback_socket();
    auto a = loopback_at(l.port);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // The handshakes finish in the kernel in their own time. Calling the client before the queue is
  // full could let its connection through.
  ASSERT_TRUE(eventually([&] { return accept_queue(l.fd).full(); }));
  auto start = std::chrono::steady_clock::now();
  auto got = api::send_command_to(l.port, kKey, json::Value::object(), {300ms, 150ms, std::nullopt});
  auto took = std::chrono::steady_clock::now() - start;
  // Closed only after the call has returned, so that the queue stays full during both attempts.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no Korvan server is running on this PC (Connection timed out)");
  // Two attempts of 300 ms with a pause of 150 ms between them make 750 ms, so a single attempt
  // would end too early to pass.
  EXPECT_GE(took, 750ms);
}

TEST(AdminApiClient, NothingListeningIsNoServer) {
  auto got = api::send_command_to(closed_port(), kKey, json::Value::object());
  ASSERT_FALSE(got);
  // The kind separates a server that cannot be reached from one that takes the connection but
  // sends something unreadable, which gives admin_api below.
  EXPECT_EQ(got.error().kind, server::Error::Kind::no_server);
  Listener l;
  auto request = answer_once(l, "garbage");
  auto bad = api::send_command_to(l.port, kKey, json::Value::object());
  request.wait();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, server::Error::Kind::admin_api);
}

TEST(AdminApiClient, AServerThatNeverAnswersEndsAtTheDeadline) {
  // The listener's backlog takes the connection; nobody ever reads it.
  Listener l;
  auto start = std::chrono::steady_clock::now();
  api::ClientTimes times;
  // Only the deadline is shortened. Connecting succeeds, so it is the wait for the answer that has
  // to end here.
  times.deadline = 300ms;
  auto got = api::send_command_to(l.port, kKey, *json::parse(R"({"cmd":"status"})"), times);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the server did not answer in time");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s) << "the 10 s of an answer without a deadline";
}

TEST(AdminApiClient, KeyFailureIsEveryCommandsFailure) {
  // Takes either a key or the error from getting one. With an error the returned function can
  // still be called, and the call reports that error, with its path, as its own result.
  auto send = api::send_with_key(unexpected(server::Error::at(server::Error::Kind::no_admin_key, "/nowhere")));
  auto got = send(json::Value::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no server key in /nowhere");
}

}  // namespace
}  // namespace korvan::test
