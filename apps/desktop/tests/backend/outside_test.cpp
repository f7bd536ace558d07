// The calls that reach outside the window: QR codes read back by a real
// reader, links handed to a stand-in xdg-open, the workers' one event each
// against loopback endpoints, and the problem report.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "korvan/backend/outside.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/net/lan.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/testing/loopback_http.hpp"
#include "pictures.hpp"
#include "shown.hpp"

namespace korvan::backend::test {
namespace {

using json::Value;

// One environment variable for the length of a scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv need not survive setenv. An empty optional unsets the variable for the scope.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left as an empty string. Scopes on
  // the same name may nest, as with PATH in the Links tests, because they unwind in reverse order.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Gives the command's standard output, read in pieces until the pipe ends. A failed popen gives an
// empty string and the exit status is dropped, so a caller notices failure only by the text.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The code's rows as a PNG, 4 pixels per module and a quiet zone of 4
// modules, as a reader wants it.
std::string qr_png(const Value& code) {
  const auto& rows = code.find("rows")->as_array();
  // The 8 extra modules are the quiet zone, 4 on either side: a code of 21 modules gives (21 + 8)
  // * 4 = 116 pixels.
  const std::uint32_t modules = static_cast<std::uint32_t>(rows.size()), side = (modules + 8) * 4;
  return grey_png(side, side, [&](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
    // Integer division turns a pixel into its module. With 21 modules, x = 16 gives 4, the first
    // column of the code, x = 99 gives 24, the last, and x = 100 falls in the quiet zone. The
    // range checks stand before the lookup so that my - 4 and mx - 4 can't wrap below zero.
    const std::uint32_t mx = x / 4, my = y / 4;
    const bool dark = my >= 4 && my < modules + 4 && mx >= 4 && mx < modules + 4 &&
                      rows[my - 4].as_string()[mx - 4] == '1';
    return dark ? 0 : 255;
  });
}

class Outside : public BackendFixture {
 protected:
  // Waits for `n` events and gives them; more than `n` fails the test.
  std::deque<app::BackendEvent> events(std::size_t n) {
    // Waiting for at least n lets a surplus that is already queued fail the count below. Neither
    // check stops the test, so the result can be shorter than n and a caller must check its size
    // before indexing.
    EXPECT_TRUE(events_->wait([&](auto& e) { return e.size() >= n; }));
    auto got = events_->take();
    EXPECT_EQ(got.size(), n);
    return got;
  }
};

TEST_F(Outside, QrCodesReadBackAsTheirText) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is missing";
  const std::string texts[] = {
      "0123456789012345",                                         // numeric
      "HTTPS://KORVAN.APP/$%*+-./: 42",                           // alphanumeric
      "korvan://join#a=127.0.0.1:33700&k=Zm9v&i=invite-code_1",  // bytes
      "grüße, мир",                                               // bytes beyond ASCII
  };
  for (const auto& text : texts) {
    auto code = call(req::Qr{text});
    ASSERT_TRUE(code && code->is_object()) << text;
    EXPECT_EQ(code->find("size")->as_u64(), code->find("rows")->as_array().size()) << text;
    const auto file = dir_.path() / "qr.png";
    std::ofstream(file, std::ios::binary) << qr_png(*code);
    // The comparison is byte for byte, so an added line end or a converted character set in the
    // reader's output would fail it as well.
    EXPECT_EQ(run("zbarimg --quiet --raw -Sbinary " + file.string() + " 2>/dev/null"), text) << text;
  }
  // 8000 bytes are more than the largest QR code holds (2953 in byte mode). The answer is then a
  // successful null, not an error.
  auto too_long = call(req::Qr{std::string(8000, 'x')});
  ASSERT_TRUE(too_long);
  EXPECT_EQ(*too_long, Value(nullptr));
}

// A stand-in xdg-open on PATH that writes its argument count and arguments,
// NUL-separated, to a file.
class Links : public Outside {
 protected:
  // The member initialisers below have run by now, so PATH already names bin_ while the folder and
  // the script are still being made here.
  Links() {
    fs::create_directories(bin_);
    const auto script = bin_ / "xdg-open";
    // The script writes to a .tmp file and renames it, so received() can't see a half-written one.
    // Its printf repeats the format for each argument: a single argument "u" gives "1", NUL, "u",
    // NUL. The unnamed stream closes at the end of the statement, before the script can be run.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" > '" << out_.string() << ".tmp' && mv '"
                          << out_.string() << ".tmp' '" << out_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
  }
  // The arguments the stand-in received, once it has run.
  std::vector<std::string> received() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(out_) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::vector<std::string> args;
    std::string all = korvan::test::read(out_);
    // Removed so that the next call waits for a new file instead of reading this one again.
    fs::remove(out_);
    // Splits at the NULs, of which the script writes one after every argument, the last included:
    // for "1", NUL, "a", NUL the position goes 0, 2, 4 and the loop ends at the size.
    for (std::size_t at = 0; at < all.size();) {
      auto end = all.find('\0', at);
      args.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }
  fs::path bin_ = dir_.path() / "bin";
  fs::path out_ = dir_.path() / "opened";
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
};

TEST_F(Links, OpenUrlHandsOnlyCleanWebAddressesOverAsOneArgument) {
  const std::string at_limit = "https://korvan.app/" + std::string(2048 - 19, 'a');
  // The row with an embedded NUL gives its length, 19 + 2 = 21, because a string built from the
  // bare literal would stop at the NUL.
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://korvan.app/x?a=$(touch%20/tmp/x);b=`id`&c='d'|e>f", true},
      {"HTTPS://Korvan.App/", true},
      {"Http://127.0.0.1:8080/", true},
      {at_limit, true},
      {at_limit + "a", false},
      {"ftp://korvan.app/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"korvan.app", false},
      {"https:/korvan.app", false},
      {"", false},
      {"   ", false},
      {"https://korvan.app/a b", false},
      {"https://korvan.app/\"x", false},
      {"https://korvan.app/\tx", false},
      {"https://korvan.app/\nx", false},
      {std::string("https://korvan.app/\0x", 21), false},
      {"https://korvan.app/\x7f", false},
      {"https://korvan.app/\u0085", false},
      {"https://korvan.app/\u00a0", false},
      {"https://korvan.app/\u2003", false},
      {"https://korvan.app/\u2028", false},
      {"https://korvan.app/\u3000", false},
      {"https://korvan.app/\xff", false},
      {"https://korvan.app/ö", true},
  };
  for (const auto& c : cases) {
    auto r = call(req::OpenUrl{c.url});
    if (!c.opens) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().text(), "link") << c.url;
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().text();
    EXPECT_EQ(*r, Value(nullptr));
    // The leading "1" is the argument count. It shows that the $(...), backticks, quote and
    // semicolon of the first row arrived unchanged in one argument, with no shell splitting or
    // expanding them.
    EXPECT_EQ(received(), (std::vector<std::string>{"1", c.url})) << c.url;
  }
  // received() deletes the file after each accepted address, so a file still here was written for
  // something else.
  EXPECT_FALSE(fs::exists(out_)) << "a refused address reached xdg-open";
}

TEST_F(Links, SitesOpenTheirAddressesAndAMissingOpenerGivesTheSystemsText) {
  ASSERT_TRUE(call(req::OpenSite{SitePage::tool}));
  EXPECT_EQ(received(), (std::vector<std::string>{"1", KORVAN_SITE_TOOL}));
  ASSERT_TRUE(call(req::OpenSite{SitePage::donate}));
  EXPECT_EQ(received(), (std::vector<std::string>{"1", KORVAN_SITE_DONATE}));

  // Covers the fixture's PATH for the rest of the test with a folder that holds no xdg-open.
  ScopedEnv no_opener("PATH", (dir_.path() / "empty").string());
  auto r = call(req::OpenUrl{"https://korvan.app/"});
  ASSERT_FALSE(r);
  // The address itself is acceptable, so the error must come from starting the opener and name it,
  // not be the "link" refusal.
  EXPECT_NE(r.error().text(), "link");
  EXPECT_NE(r.error().text().find("xdg-open"), std::string::npos) << r.error().text();
}

TEST_F(Links, ShowExportNeedsAnExportAndFallsBackToTheFolder) {
  auto none = call(req::ShowExport{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "export");
  // No session bus: the folder goes to xdg-open.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string());
  // Only the path is set and the test writes no file there; the expected argument is its parent
  // folder.
  b_->last_export = dir_.path() / "Documents" / "Korvan identity ABCDEFGHIJ.korvanid";
  ASSERT_TRUE(call(req::ShowExport{}));
  EXPECT_EQ(received(), (std::vector<std::string>{"1", (dir_.path() / "Documents").string()}));
}

// A session bus of the test's own with a file manager on it that notes
// which items it was asked to show.
class FileManagerBus {
 public:
  explicit FileManagerBus(const fs::path& dir) : socket_(dir / "bus") {
    // Built before the fork, so that the child has nothing to allocate between fork and exec.
    const std::string address = "--address=unix:path=" + socket_.string();
    // The daemon is started before the service thread. If exec fails, the child leaves through
    // _exit, which skips the exit handlers and stream buffers it inherited from the test.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr);
      ::_exit(127);
    }
    // The daemon makes this socket file as it starts; serve() could not connect before it exists.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(socket_) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // With a context of its own, the service thread can answer calls without the test thread
    // running the default one.
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { serve(); });
    // The flags may already be set when the wait begins, which the predicate covers. failed_ ends
    // the wait early; after 20 seconds without either flag the constructor returns anyway and
    // ready() is false.
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 20s, [&] { return owned_ || failed_; });
  }
  // The order matters: the thread uses loop_ and ctx_ until it is joined, so they are released
  // only after that. The daemon is stopped last, so the thread still closes its connection to a
  // living bus, and waitpid leaves no zombie.
  ~FileManagerBus() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(ctx_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  // False after a failed start as well as after a timeout, so a test must check it before using
  // the bus.
  bool ready() {
    std::lock_guard lock(m_);
    return owned_;
  }
  // Gives a copy taken under the lock, since the handler appends from the service thread.
  std::vector<std::string> shown() {
    std::lock_guard lock(m_);
    return shown_;
  }

 private:
  // Body of thread_: connects to the daemon as a client, offers the object, takes the file
  // manager's name and serves calls until the destructor quits the loop.
  void serve() {
    // GDBus delivers calls and name notices to the context that is the thread's default at
    // registration, so this comes before both registrations and must be the context loop_ runs on.
    g_main_context_push_thread_default(ctx_);
    // The message bus flag makes the connection introduce itself to the daemon, without which it
    // could not own a name. No error is collected; a null result leads to the failed_ branch.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // GDBus checks incoming arguments against this description, so the handler can unpack "(as&s)"
    // without testing the type itself.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    // The handlers are lambdas without captures, since C function pointers are needed; the object
    // comes in through the user data.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
           GDBusMethodInvocation* call, gpointer self) {
          auto* me = static_cast<FileManagerBus*>(self);
          GVariantIter* items = nullptr;
          const gchar* startup = nullptr;
          // "as" hands out an iterator that must be freed, while "&s" only borrows its text from
          // args. The items are borrowed too, and emplace_back copies them.
          g_variant_get(args, "(as&s)", &items, &startup);
          const gchar* item = nullptr;
          {
            std::lock_guard lock(me->m_);
            while (g_variant_iter_loop(items, "&s", &item)) me->shown_.emplace_back(item);
          }
          g_variant_iter_free(items);
          // Answered after the items are stored, so a caller that has its reply finds them in
          // shown(). The lock is already released here.
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr, nullptr, {}};
    guint name = 0;
    if (bus && node) {
      // Registered before the name is requested: a caller may send ShowItems as soon as the name
      // has an owner.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // The callback runs from the loop below, so owned_ can't become true before g_main_loop_run.
      // No handler is given for a refused name; the constructor's wait then runs out.
      name = g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* me = static_cast<FileManagerBus*>(self);
            std::lock_guard lock(me->m_);
            me->owned_ = true;
            me->cv_.notify_all();
          },
          nullptr, this, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(name);
    } else {
      std::lock_guard lock(m_);
      failed_ = true;
      cv_.notify_all();
    }
    // Either of the two may be null on the failed path, so each is released on its own.
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  fs::path socket_;
  pid_t pid_ = -1;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Guards owned_, failed_ and shown_, which the service thread writes and the test thread reads.
  std::mutex m_;
  std::condition_variable cv_;
  bool owned_ = false, failed_ = false;
  std::vector<std::string> shown_;
};

TEST_F(Links, ShowExportAsksTheFileManagerOnTheSessionBus) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is missing";
  FileManagerBus bus(dir_.path());
  ASSERT_TRUE(bus.ready());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // The spaces in the name matter: a file URI carries them as %20, so a path passed on unescaped
  // would not match.
  b_->last_export = dir_.path() / "Documents" / "Korvan identity ABCDEFGHIJ (2).korvanid";
  ASSERT_EQ(shown(call(req::ShowExport{})), "null");
  gchar* uri = g_filename_to_uri(b_->last_export->c_str(), nullptr, nullptr);
  EXPECT_EQ(bus.shown(), std::vector<std::string>{uri});
  g_free(uri);
  EXPECT_FALSE(fs::exists(out_)) << "the folder was opened as well";
}

TEST_F(Outside, LanScanPostsOneEventWithWhatAnswered) {
  class Info final : public lan::ServerInfo {
   public:
    std::string name() const override { return "Kelder"; }
    bool password_required() const override { return true; }
  };
  auto id = std::make_shared<const identity::Identity>(identity::Identity::generate());
  asio::io_context io;
  asio::cancellation_signal stop;
  // Port 0 lets the system pick a free one. It is read back below before the socket is moved into
  // respond().
  auto socket = lan::bind(io.get_executor(), asio::ip::make_address_v4("127.0.0.1"), 0);
  ASSERT_TRUE(socket);
  const std::uint16_t port = socket->local_endpoint().port();
  asio::co_spawn(io, lan::respond(std::move(*socket), id, {33700, 33701}, std::make_shared<Info>()),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  std::thread responder([&] { io.run(); });

  struct Case {
    const char* what;
    const char* target;
    std::size_t found;
  } cases[] = {{"a responder", "127.0.0.1", 1}, {"nobody at the target", "127.0.0.3", 0}};
  for (const auto& c : cases) {
    b_->lan.targets = {asio::ip::make_address_v4(c.target)};
    b_->lan.port = port;
    ASSERT_EQ(shown(call(req::LanScan{})), "null");
    auto got = events(1);
    ASSERT_EQ(got.size(), 1u) << c.what;
    const auto* lan = std::get_if<app::be::Lan>(&got[0]);
    ASSERT_TRUE(lan) << c.what;
    ASSERT_EQ(lan->servers.size(), c.found) << c.what;
    if (c.found) {
      // 33700 is the first of the two ports given to respond(), not the UDP port the scan was sent
      // to.
      EXPECT_EQ(lan->servers[0].address, "127.0.0.1:33700");
      EXPECT_EQ(lan->servers[0].name, "Kelder");
      EXPECT_TRUE(lan->servers[0].password);
      EXPECT_EQ(lan->servers[0].short_, identity::short_fingerprint(id->public_key()));
    }
  }
  // Posted so that the signal is emitted on the thread that runs the coroutine, as cancellation
  // signals are not thread-safe. With the coroutine ended, io.run() has no work left and the join
  // returns.
  asio::post(io, [&] { stop.emit(asio::cancellation_type::all); });
  responder.join();
}

TEST_F(Outside, ServerListPostsOneEventForEachCall) {
  korvan::test::LoopbackHttp list(200, R"({"servers":[{"id":"ABCDEFGHIJ","name":"Zolder","users":3,"max":9}]})");
  {
    // Lasts until both events have arrived, so both workers do their request under this address.
    ScopedEnv url("KORVAN_LIST_URL", list.url("/servers"));
    // Two calls at once: two threads, two events.
    ASSERT_EQ(shown(call(req::ServerList{})), "null");
    ASSERT_EQ(shown(call(req::ServerList{})), "null");
    auto got = events(2);
    for (auto& e : got) {
      const auto* l = std::get_if<app::be::ServerList>(&e);
      ASSERT_TRUE(l);
      EXPECT_EQ(l->error, std::nullopt);
      ASSERT_EQ(l->servers.size(), 1u);
      EXPECT_EQ(l->servers[0].name, "Zolder");
      EXPECT_EQ(l->servers[0].users, 3u);
    }
  }
  // Nothing listens there: the error travels in the one event.
  std::uint16_t closed_port;
  {
    korvan::test::LoopbackHttp gone(200, "{}");
    closed_port = static_cast<std::uint16_t>(std::stoi(gone.url("").substr(17)));
  }
  ScopedEnv url("KORVAN_LIST_URL", "http://127.0.0.1:" + std::to_string(closed_port) + "/servers");
  ASSERT_EQ(shown(call(req::ServerList{})), "null");
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  const auto* l = std::get_if<app::be::ServerList>(&got[0]);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->servers.empty());
  ASSERT_TRUE(l->error.has_value());
  EXPECT_FALSE(l->error->empty());
}

TEST_F(Outside, ProblemSendUploadsAndPostsTheReference) {
  korvan::test::LoopbackHttp endpoint(200, R"({"reference":"R-1"})");
  ScopedEnv url("KORVAN_PROBLEM_URL", endpoint.url());
  ASSERT_EQ(shown(call(req::ProblemSend{"code-7", "", true})), "null");
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  const auto* j = std::get_if<app::be::Json>(&got[0]);
  ASSERT_TRUE(j);
  // Sorted keys make the text independent of the order in which the event was built.
  EXPECT_EQ(json::sorted(j->event), R"({"reference":"R-1","sent":true,"type":"problem"})");
  EXPECT_EQ(endpoint.bodies().size(), 1u);
}

TEST_F(Outside, AProblemSendReusesOnlyAFreshPreviewOfTheSameNote) {
  auto clock = std::make_shared<ManualClock>();
  // Time now moves only through advance(), which makes the 899 and 900 second rows exact.
  b_->clock = clock;
  using namespace std::chrono;
  // A preview is reused below 900 seconds and no longer at 900. Spaces around the note don't
  // count, but a changed note does, and feedback on either side rules reuse out.
  struct Case {
    const char* what;
    bool preview_feedback;
    seconds wait;
    const char* send_note;
    bool send_feedback;
    bool reused;
  } cases[] = {
      {"the same note at 899 s", false, 899s, "  it hums  ", false, true},
      {"the same note at 900 s", false, 900s, "it hums", false, false},
      {"a changed note", false, 10s, "it hums loudly", false, false},
      {"a feedback send", false, 10s, "it hums", true, false},
      {"a feedback preview", true, 10s, "it hums", false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(req::ProblemPreview{"it hums", c.preview_feedback})) << c.what;
    // Copied before the send, because report_to_send empties previewed whether or not it uses it.
    const problem::ProblemReport previewed = *b_->previewed;
    clock->advance(c.wait);
    const problem::ProblemReport sent = report_to_send(*b_, c.send_note, c.send_feedback);
    EXPECT_EQ(sent == previewed, c.reused) << c.what;
    EXPECT_EQ(sent.is_feedback, c.send_feedback) << c.what;
    // A reused report keeps the preview's time; a new one carries the time of the send.
    if (!c.reused) {
      EXPECT_EQ(sent.created, clock->now()) << c.what;
    }
    EXPECT_FALSE(b_->previewed) << c.what;
    // A second send has no preview left: always a new report.
    clock->advance(1s);
    // The clock has moved one second since the last send, so a creation time equal to now can't
    // belong to the earlier report.
    const problem::ProblemReport again = report_to_send(*b_, c.send_note, c.send_feedback);
    EXPECT_EQ(again.created, clock->now()) << c.what;
  }
}

TEST(DesktopProblemReport, ItsEntriesAndSummary) {
  client::Settings settings;
  settings.language = "nl";
  json::Value running = Value::object();
  running.set("running", Value(true));
  // Planted so that the check on host.json below has a secret to look for.
  running.set("password", Value("hunter2"));
  json::Value stopped = Value::object();
  stopped.set("running", Value(false));
  stopped.set("error", Value("port_in_use:33700:33710"));
  // The second field is milliseconds since the epoch, of which the log shows only the time of day
  // in UTC: 309700 gives 00:05:09 with the 700 ms dropped, and the three whole days of the second
  // line vanish.
  const std::vector<server::records::LogLine> lines = {
      {1, (5 * 60 + 9) * 1000 + 700, "warn", "disk nearly full"},
      {2, 86400000ull * 3 + (23 * 3600 + 59 * 60 + 59) * 1000, "error", "password=secret1 refused"},
      {3, 0, "info", "started"},
  };
  // The stopped host must give four entries and the running one five, as host.json is added only
  // for the latter.
  struct Case {
    const char* what;
    bool connected;
    json::Value host;
    std::optional<std::string> input, output;
    std::vector<server::records::LogLine> log;
    std::string note;
    std::vector<std::string> entries;
    std::string summary;  // the end of "overzicht.txt"
    std::string log_text;
  } cases[] = {
      {"nothing runs",
       false,
       stopped,
       {},
       {},
       {},
       "   ",
       {"overzicht.txt", "settings.json", "devices.json", "log.txt"},
       "What went wrong:\n(no description)\n\nConnected to a server: no\nServer on this PC: off\n"
       "Microphone: (default)\nSpeakers: (default)\nLanguage: nl\n",
       "(no log lines)\n"},
      {"connected and hosting",
       true,
       running,
       "USB mic",
       "Headset",
       lines,
       " crackles ",
       {"overzicht.txt", "settings.json", "devices.json", "host.json", "log.txt"},
       "What went wrong:\ncrackles\n\nConnected to a server: yes\nServer on this PC: running\n"
       "Microphone: USB mic\nSpeakers: Headset\nLanguage: nl\n",
       "00:05:09Z warn  disk nearly full\n23:59:59Z error password=*** refused\n00:00:00Z info  started\n"},
  };
  for (const auto& c : cases) {
    // The settings object is shared by the rows, so both devices are set each time, also to empty,
    // which the summary shows as "(default)".
    settings.audio.input = c.input;
    settings.audio.output = c.output;
    ReportState s;
    s.connected = c.connected;
    s.host = c.host;
    json::Value devices = Value::object();
    devices.set("inputs", Value::array());
    s.devices = devices;
    s.settings = &settings;
    s.log = c.log;
    auto report = desktop_problem_report(s, c.note);
    EXPECT_EQ(report.kind, "app") << c.what;
    EXPECT_FALSE(report.is_feedback) << c.what;
    std::vector<std::string> names;
    for (const auto& e : report.entries) names.push_back(e.name);
    EXPECT_EQ(names, c.entries) << c.what;
    const std::string& overview = report.entries.front().text;
    // The version is written out here, so this line has to change together with the program's
    // version.
    EXPECT_TRUE(overview.starts_with("Korvan 1.6.0 (app)\n")) << overview;
    EXPECT_TRUE(overview.ends_with(c.summary)) << c.what << ":\n" << overview;
    EXPECT_EQ(report.entries.back().text, c.log_text) << c.what;
    // devices.json is third in both lists, before the optional host.json, so the index holds for
    // either row.
    EXPECT_EQ(report.entries[2].text, json::pretty(devices)) << c.what;
    if (c.entries.size() == 5) {
      EXPECT_EQ(report.entries[3].text.find("hunter2"), std::string::npos) << "host.json keeps a secret";
    }
  }
}

TEST(DesktopProblemReport, LogLineText) {
  // The level is padded to five characters, so "warn" and "info" get an extra space. Milliseconds
  // are cut, not rounded: 59999 stays 00:00:59. An empty message still leaves the space after the
  // level.
  struct Case {
    server::records::LogLine line;
    const char* text;
  } cases[] = {
      {{1, (5 * 60 + 9) * 1000, "warn", "a"}, "00:05:09Z warn  a\n"},
      {{1, 1700000000123, "info", "b c"}, "22:13:20Z info  b c\n"},
      {{1, 59999, "error", ""}, "00:00:59Z error \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_line_text(c.line), c.text);
}

// Random letters, which neither deflate nor the redaction shrinks much.
std::string noise(std::size_t n, std::mt19937& rng) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(n, 'a');
  // 26 + 26 + 10 = 62 characters, which keeps the array's closing NUL out of the result.
  for (auto& c : s) c = kLetters[rng() % 62];
  return s;
}

// Last in the file: the lines it leaves in the process's log ring make later
// reports in the same process large.
TEST_F(Outside, ProblemSendOfAReportAbove5MBPostsTooLargeAndUploadsNothing) {
  korvan::test::LoopbackHttp endpoint(200, R"({"reference":"R-1"})");
  ScopedEnv url("KORVAN_PROBLEM_URL", endpoint.url());
  // A fixed seed gives the same letters in every run. One of 62 letters carries just under 6 bits,
  // so 8,000,000 of them can't pack much below 6 MB.
  std::mt19937 rng(7);
  // 1000 lines of 8000 letters: about 6 MB packed.
  for (int i = 0; i < 1000; ++i) log_tail::push("info", noise(8000, rng));
  ASSERT_EQ(shown(call(req::ProblemSend{"", "it hums", false})), "null");
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  const auto* j = std::get_if<app::be::Json>(&got[0]);
  ASSERT_TRUE(j);
  // The call itself still answers null; the refusal arrives in the one event, with a code and a
  // text.
  EXPECT_EQ(json::sorted(j->event),
            R"({"code":"too_large","message":"the report is larger than 5 MB","sent":false,"type":"problem"})");
  EXPECT_TRUE(endpoint.bodies().empty());
}

}  // namespace
}  // namespace korvan::backend::test
