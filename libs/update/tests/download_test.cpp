// The feed, the installer and its signature against a real HTTPS server on
// loopback with a test CA, the update host pointed at it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include "korvan/base/encoding.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/download.hpp"

namespace korvan::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = test::ScriptedHttp::Reply;

// A steady clock that moves on by `step` at every reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  TimePoint now() const override {
    // The lock guards `now_`, which changes even in this const method. With a step of 100 ms, 500
    // ms pass after five readings, however fast the machine is.
    std::lock_guard l(m_);
    now_ += step_;
    return now_;
  }
  TimePoint peek() const {
    std::lock_guard l(m_);
    return now_;
  }
  WallTime wall() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  std::unique_ptr<Timer> timer(const asio::any_io_executor&) override { return nullptr; }

 private:
  std::chrono::milliseconds step_;
  mutable std::mutex m_;
  mutable TimePoint now_{std::chrono::hours(1)};
};

// A `length` larger than the body announces bytes that do not come, which is how the cut-off
// answers are made.
std::string answer(std::string_view status, const std::string& body, std::optional<std::size_t> length = {}) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(length.value_or(body.size())) +
         "\r\n\r\n" + body;
}
std::string ok(const std::string& body) { return answer("200 OK", body); }

class UpdateDownload : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite. This runs before the first fixture object
  // is built, which matters because server_ takes certs_->path() in its initializer.
  static void SetUpTestSuite() {
    certs_ = new test::TempDir();
    ASSERT_TRUE(test::make_test_certificates(certs_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    ::setenv("KORVAN_MACHINE_DIR", machine_.path().c_str(), 1);
    // 7 and 26 share no factor, so the bytes run through all 26 letters (a, h, o, v, c, ...)
    // before repeating. A lost or misplaced piece therefore shows in the content and not just in
    // the length.
    for (std::size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>('a' + (i * 7) % 26);
    release_ = Release{"1.7.0", "korvan_1.7.0_amd64.deb", to_hex(crypto::sha256(as_bytes(body_))),
                       "/files/korvan_1.7.0_amd64.deb", "", body_.size()};
    seams_.http.trust_bundle = (certs_->path() / "ca.pem").string();
    // Every name resolves to loopback, so no test asks a real name server. The host name itself
    // still reaches the request and its Host header.
    seams_.http.resolve = [](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
    // The fixture's own key stands in for the built-in one, so signature() can produce signatures
    // that verify.
    seams_.release_key = *identity::parse_public_key(key_.public_key());
  }
  void TearDown() override {
    server_.stop();
    ::unsetenv("KORVAN_UPDATE_HOST");
    ::unsetenv("KORVAN_MACHINE_DIR");
  }

  // Serves these connections and points the update host at the server.
  void serve(const std::vector<Reply>& replies, std::uint16_t at = 0) {
    // A failed assertion here leaves serve() alone, not the test that called it. The port belongs
    // to host_, because the host in a feed's address is compared together with its port.
    const auto port = server_.serve(replies, true, "127.0.0.1", "leaf", "", at);
    ASSERT_NE(port, 0);
    host_ = "localhost:" + std::to_string(port);
    ::setenv("KORVAN_UPDATE_HOST", host_.c_str(), 1);
  }
  std::string signature() const { return sign_release(key_, release_.version, release_.name, release_.sha256); }
  // Installers left in the updates folder.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With `ec` a missing folder gives an empty range instead of an exception, so a run that ended
    // before making the folder counts as having left nothing.
    for (const auto& e : fs::directory_iterator(updates_dir(), ec)) out.push_back(e.path().filename().string());
    return out;
  }

  static test::TempDir* certs_;
  test::TempDir machine_;
  test::ScriptedHttp server_{certs_->path()};
  std::string host_;
  std::string body_ = std::string(300000, 'x');
  identity::Identity key_ = identity::Identity::generate();
  Release release_;
  Seams seams_;
};
test::TempDir* UpdateDownload::certs_ = nullptr;

TEST_F(UpdateDownload, Feed) {
  const std::string good = "{\"version\": \"1.7.0\", \"notes\": \"n\", \"msi\": {\"name\": \"a.deb\", \"size\": 5, "
                           "\"sha256\": \"" + std::string(64, 'C') + "\", \"url\": \"https://www.HOST/x/a.deb\"}}";
  struct Case {
    const char* what;
    std::string reply;  // HOST stands for the update host
    FeedOutcome::Kind kind;
    std::string detail;
  } cases[] = {
      {"200", ok(good), FeedOutcome::Kind::release, ""},
      {"200 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + [&] {
         std::string s = good;
         char size[16];
         std::snprintf(size, sizeof size, "%zx", s.size());
         return std::string(size) + "\r\n" + s + "\r\n0\r\n\r\n";
       }(),
       FeedOutcome::Kind::release, ""},
      {"200 and no release", ok("{\"version\": \"1.7.0\"}"), FeedOutcome::Kind::bad_answer, ""},
      {"404", answer("404 Not Found", "nothing"), FeedOutcome::Kind::no_source, ""},
      {"500", answer("500 Internal Server Error", ""), FeedOutcome::Kind::bad_answer, "HTTP 500"},
      {"exactly 1 MiB", ok(std::string(1048576, ' ')), FeedOutcome::Kind::bad_answer, ""},
      {"too large", ok(std::string(1048577, ' ')), FeedOutcome::Kind::offline, "too large"},
      {"cut off", answer("200 OK", "{", 10), FeedOutcome::Kind::offline, "answer cut off"},
  };
  // The two large bodies mark the limit from both sides: 1048576 blanks are read in full and fail
  // as no release, and one byte more ends the request as "too large".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer names its server's port, known before the server starts.
    const auto port = test::free_port();
    std::string reply = c.reply;
    const std::string host = "localhost:" + std::to_string(port);
    if (auto at = reply.find("HOST"); at != std::string::npos) {
      const std::size_t grown = host.size() - 4;
      reply.replace(at, 4, host);
      // The length in the head grows with the name.
      const auto len_at = reply.find("Content-Length: ");
      if (len_at != std::string::npos) {
        const auto head_end = reply.find("\r\n\r\n");
        reply = answer("200 OK", reply.substr(head_end + 4));
      } else {
        (void)grown;
        // The chunk is unpacked and packed again, since the longer host name makes its hexadecimal
        // size wrong. The data lies between the end of the size line and the line break before the
        // closing "0" chunk.
        const auto body_at = reply.find("\r\n\r\n") + 4;
        const auto size_end = reply.find("\r\n", body_at);
        const std::string data = reply.substr(size_end + 2, reply.rfind("\r\n0\r\n") - size_end - 2);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", data.size());
        reply = reply.substr(0, body_at) + size + "\r\n" + data + "\r\n0\r\n\r\n";
      }
    }
    serve({{reply}}, port);
    auto out = fetch_feed("1.6.0", seams_);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.detail, c.detail);
    if (c.kind == FeedOutcome::Kind::release) {
      ASSERT_TRUE(out.release);
      EXPECT_EQ(*out.release, (Release{"1.7.0", "a.deb", std::string(64, 'c'), "/x/a.deb", "n", 5}));
    }
    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], "GET /wp-json/orvelnet/v1/updates/korvan?version=1.6.0 HTTP/1.1\r\nHost: " + host_ +
                           "\r\nAccept: */*\r\nConnection: close\r\nUser-Agent: Korvan-updater/1.6.0\r\n\r\n");
  }
}


// Every way a download ends, with the state and detail the run records, and
// no installer left behind after a failure.
TEST_F(UpdateDownload, InstallerOutcomes) {
  using Kind = DownloadOutcome::Kind;
  const std::string sig = signature();
  // The blank sits after 30 characters, where trimming the ends does not reach it.
  const std::string inner = sig.substr(0, 30) + " " + sig.substr(30);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 300000 bytes in steps of 70000 make four full chunks and a last one of 20000.
  for (std::size_t at = 0; at < body_.size(); at += 70000) {
    const std::string part = body_.substr(at, 70000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  std::string wrong = body_;
  // Flipping the lowest bit turns this "g" into "f". The length stays right, so the hash alone can
  // reveal the change.
  wrong[1000] ^= 1;
  const std::string short_hash = to_hex(crypto::sha256(as_bytes(std::string_view(body_).substr(0, body_.size() - 1))));
  const std::string wrong_hash = to_hex(crypto::sha256(as_bytes(wrong)));
  // The number of replies is also the number of requests expected. Cases with a single reply thus
  // prove that the signature is not asked for once the installer has failed.
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // the installer, then the signature when it gets that far
    Kind kind;
    std::string detail;
  } cases[] = {
      {"exact", {{ok(body_)}, {ok(sig)}}, Kind::verified, ""},
      {"chunked", {{chunked}, {ok(sig)}}, Kind::verified, ""},
      {"signature with a trailing line feed", {{ok(body_)}, {ok(sig + "\n")}}, Kind::verified, ""},
      {"one byte more", {{ok(body_ + "!")}}, Kind::bad_file, "more than 300000 bytes"},
      {"one byte more, uncounted", {{"HTTP/1.1 200 OK\r\n\r\n" + body_ + "!"}}, Kind::bad_file,
       "more than 300000 bytes"},
      {"one byte less", {{ok(body_.substr(0, body_.size() - 1))}}, Kind::bad_file,
       std::to_string(body_.size() - 1) + " bytes, " + short_hash},
      {"a wrong hash", {{ok(wrong)}}, Kind::bad_file, std::to_string(body_.size()) + " bytes, " + wrong_hash},
      {"installer 404", {{answer("404 Not Found", "")}}, Kind::offline, "HTTP 404"},
      {"cut off", {{answer("200 OK", body_.substr(0, 1000), body_.size()), "abort"}}, Kind::offline, "answer cut off"},
      {"signature 404", {{ok(body_)}, {answer("404 Not Found", "no")}}, Kind::bad_signature, "HTTP 404"},
      {"signature with an inner blank", {{ok(body_)}, {ok(inner)}}, Kind::bad_signature, ""},
      {"signature of another key",
       {{ok(body_)}, {ok(sign_release(identity::Identity::generate(), release_.version, release_.name, release_.sha256))}},
       Kind::bad_signature, ""},
      {"signature too large", {{ok(body_)}, {ok(sig + std::string(4096, ' '))}}, Kind::offline, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.replies);
    Status status;
    status.state = RunState::downloading;
    auto out = download_installer(release_, status, update_dir(), seams_);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.detail, c.detail);
    // The total is the size from the release, not from the answer, so it is expected even after a
    // 404.
    EXPECT_EQ(status.total, body_.size());
    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), c.replies.size());
    EXPECT_TRUE(reqs[0].starts_with("GET /files/korvan_1.7.0_amd64.deb HTTP/1.1\r\nHost: " + host_ + "\r\n")) << reqs[0];
    if (reqs.size() > 1) {
      EXPECT_TRUE(reqs[1].starts_with("GET /downloads/korvan/korvan_1.7.0_amd64.deb.sig HTTP/1.1\r\n")) << reqs[1];
    }
    // What was written last is what the status says.
    EXPECT_EQ(read_status(update_dir()).done, status.done);
    if (c.kind == Kind::verified) {
      EXPECT_EQ(out.state(), RunState::verified);
      EXPECT_EQ(out.installer, updates_dir() / release_.name);
      EXPECT_EQ(test::read(out.installer), body_);
      EXPECT_EQ(status.done, body_.size());
      EXPECT_EQ(test::mode_of(updates_dir()), 0700u);
      // The verified installer is meant to stay, so the test removes it; otherwise the check below
      // and the next case would find it.
      fs::remove(out.installer);
    }
    EXPECT_EQ(left(), std::vector<std::string>{});
  }
}

// A host that sends a byte before each read time-out holds no request for
// ever: the feed and the signature end within their total, the installer
// within its size at the floor rate, each as offline with no file left.
TEST_F(UpdateDownload, DrippingHostsEnd) {
  const std::string sig = signature();
  Seams seams = seams_;
  seams.budget.slack = 1s;
  // The installer's size takes one more second at this rate.
  seams.budget.floor_rate = body_.size();
  // Feed and signature have no size known beforehand, so their time is worked out from the largest
  // size allowed.
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::chrono::milliseconds budget;
  } cases[] = {
      {"feed", {{ok(std::string(500, ' ')), "drip"}}, seams.budget.total(kFeedLimit)},
      {"installer", {{ok(body_), "drip"}}, 2s},
      {"signature", {{ok(body_)}, {ok(sig), "drip"}}, seams.budget.total(kSignatureLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.replies);
    const auto start = std::chrono::steady_clock::now();
    std::string kind, detail;
    if (std::string_view(c.what) == "feed") {
      const auto out = fetch_feed("1.6.0", seams);
      kind = out.kind == FeedOutcome::Kind::offline ? "offline" : "other";
      detail = out.detail;
    } else {
      Status status;
      const auto out = download_installer(release_, status, update_dir(), seams);
      kind = std::string(state_text(out.state()));
      detail = out.detail;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(kind, "offline");
    EXPECT_EQ(detail, "read timed out");
    // The lower bound shows that the total time ended the request and not some earlier limit. The
    // 3 s above it leave room for connecting and, in the signature case, for the installer that is
    // fetched first.
    EXPECT_GE(took, c.budget - 100ms);
    EXPECT_LT(took, c.budget + 3s);
    server_.stop();
    EXPECT_EQ(left(), std::vector<std::string>{});
  }
  // Under the default budget 104857600 bytes may take 6460 seconds, that is 1 hour, 47 minutes and
  // 40 seconds.
  EXPECT_EQ(Budget{}.total(104857600), std::chrono::milliseconds(6460000));
}

// A disk that refuses the installer is a failure to store it, never a
// network problem, and leaves no file.
TEST_F(UpdateDownload, AFullDiskFails) {
  struct Case {
    const char* what;
    std::function<long(int, const std::uint8_t*, std::size_t)> write;
    std::string detail;
  } cases[] = {
      {"ENOSPC",
       [](int, const std::uint8_t*, std::size_t) -> long {
         errno = ENOSPC;
         return -1;
       },
       os_text(ENOSPC)},
      {"full after some bytes",
       [written = std::make_shared<std::size_t>(0)](int fd, const std::uint8_t* d, std::size_t n) -> long {
         // The counter sits behind a shared pointer because copying the std::function into the
         // seams copies its captures. Real bytes reach the disk before the error, so this case
         // also shows that a partly written file is removed.
         if (*written >= 100000) {
           errno = ENOSPC;
           return -1;
         }
         *written += n;
         return static_cast<long>(::write(fd, d, n));
       },
       os_text(ENOSPC)},
      {"nothing taken", [](int, const std::uint8_t*, std::size_t) -> long { return 0; }, "failed to write whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One reply is enough, as a failed store ends the download before the signature is fetched.
    serve({{ok(body_)}});
    Seams seams = seams_;
    seams.write = c.write;
    Status status;
    auto out = download_installer(release_, status, update_dir(), seams);
    EXPECT_EQ(out.kind, DownloadOutcome::Kind::failed);
    EXPECT_EQ(out.state(), RunState::failed);
    EXPECT_EQ(out.detail, c.detail);
    server_.stop();
    EXPECT_EQ(left(), std::vector<std::string>{});
  }
  // The updates folder itself cannot be made.
  fs::remove_all(updates_dir());
  // A plain file takes the folder's place. The server is stopped by now, so the expected `failed`
  // instead of `offline` shows that the folder is tried before the network.
  test::write(machine_.path() / "updates", "a file");
  Status status;
  auto out = download_installer(release_, status, update_dir(), seams_);
  EXPECT_EQ(out.kind, DownloadOutcome::Kind::failed);
  EXPECT_EQ(out.detail, os_text(ENOTDIR));
}

// Progress reaches status.json at most every 500 ms of the injected clock,
// the first no sooner than 500 ms after the start, the last with the total.
TEST_F(UpdateDownload, ProgressIsSpaced) {
  body_ = std::string(2000000, 'p');
  release_.size = body_.size();
  // Size and hash must be renewed before signature() is called below, because the signature covers
  // the hash.
  release_.sha256 = to_hex(crypto::sha256(as_bytes(body_)));
  serve({{ok(body_)}, {ok(signature())}});
  auto clock = std::make_shared<SteppingClock>(100ms);
  struct Write {
    TimePoint at;
    std::uint64_t done;
  };
  std::vector<Write> writes;
  Seams seams = seams_;
  seams.clock = clock;
  seams.write_status = [&](const Status& s) -> expected<void, Error> {
    // peek() leaves the clock alone, so noting the time does not itself bring the next write
    // nearer.
    writes.push_back({clock->peek(), s.done});
    return unexpected(Error{Error::Kind::io, "ignored"});  // a failed progress write changes nothing
  };
  Status status;
  const auto start = clock->peek();
  auto out = download_installer(release_, status, update_dir(), seams);
  EXPECT_EQ(out.kind, DownloadOutcome::Kind::verified) << out.detail;
  // The first and the last write are exempt from the spacing, so four are needed to compare at
  // least two in between.
  ASSERT_GE(writes.size(), 4u) << "the body came in too few pieces to show the spacing";
  EXPECT_EQ(writes.front().done, 0u);
  EXPECT_EQ(writes.back().done, body_.size());
  auto last = start;
  // The first write carries 0 bytes and the last one the total, and both may come at any time. The
  // second write is measured against the start, and the later ones against the write before.
  for (std::size_t i = 1; i + 1 < writes.size(); ++i) {
    EXPECT_GE(writes[i].at - last, 500ms) << "write " << i;
    EXPECT_GT(writes[i].done, writes[i - 1].done);
    last = writes[i].at;
  }
}

}  // namespace
}  // namespace korvan::update
