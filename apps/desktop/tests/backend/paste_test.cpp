// "paste_image" against a real X clipboard: an Xvfb display whose CLIPBOARD
// is owned by xclip (one target) or by a small Xlib owner (PNG and BMP at
// once), read through GTK as the window reads it.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fixture.hpp"
#include "korvan/backend/outside.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/image/image.hpp"
#include "korvan/testing/fake_audio.hpp"
#include "korvan/testing/loopback_server.hpp"
#include "pictures.hpp"
#include "shown.hpp"

// Last: its macros (Status, None, ...) would clash with the names above.
#include <X11/Xlib.h>

extern char** environ;

// The toolkit keeps memory until the process ends; in the sanitizer build
// that is no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libX11.so\nleak:libpango-1.0.so\nleak:libcairo.so\n";
}

namespace korvan::backend::test {
namespace {

using json::Value;

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool have(const char* command) { return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0; }

// One Xvfb for the process: GTK opens its display once.
struct XServer {
  korvan::test::TempDir dir;
  pid_t xvfb = -1;
  ::Display* x = nullptr;  // our own connection, to watch the owner
  Atom clipboard = 0;
  std::string skip;
  int owner_changes = 0;

  XServer() {
    for (const char* p : {"Xvfb", "xclip", "/usr/bin/python3"})
      if (!have(p)) skip = std::string(p) + " is missing";
    if (skip.empty() && std::system("/usr/bin/python3 -c 'import Xlib' 2>/dev/null") != 0)
      skip = "python3-xlib is missing";
    if (!skip.empty()) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
                 dir.path() / "xvfb.log");
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      skip = "Xvfb did not start: " + korvan::test::read(dir.path() / "xvfb.log");
      return;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) skip = "GTK cannot open the display";
    x = XOpenDisplay(nullptr);
    if (x) clipboard = XInternAtom(x, "CLIPBOARD", False);
    // GTK forgets the targets it has seen when it hears of a new owner.
    g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                     G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer data) { ++*static_cast<int*>(data); }),
                     &owner_changes);
    // The server has the request for those notices before any owner comes.
    gdk_display_sync(gdk_display_get_default());
  }
  ~XServer() {
    if (x) XCloseDisplay(x);
    if (xvfb > 0) {
      ::kill(xvfb, SIGTERM);
      ::waitpid(xvfb, nullptr, 0);
    }
  }
  Window owner() { return XGetSelectionOwner(x, clipboard); }
};

XServer& display() {
  static XServer d;
  return d;
}

enum class Owner { none, xclip, both };

struct Offer {
  const char* target;
  std::string bytes;
};

class Paste : public BackendFixture {
 protected:
  void SetUp() override {
    if (!display().skip.empty()) GTEST_SKIP() << display().skip;
  }

  // Hands the clipboard to a new owner of `offers` and waits until it holds it.
  void own(const std::vector<Offer>& offers, bool with_xclip) {
    const Window before = display().owner();
    const int changes = display().owner_changes;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < offers.size(); ++i) {
      const auto file = dir_.path() / ("offer" + std::to_string(serial_) + "-" + std::to_string(i));
      std::ofstream(file, std::ios::binary) << offers[i].bytes;
      args.push_back(std::string(offers[i].target) + "=" + file.string());
    }
    ++serial_;
    pid_t pid;
    if (with_xclip) {
      ASSERT_EQ(offers.size(), 1u);
      const std::string file = args[0].substr(args[0].find('=') + 1);
      // xclip leaves a child that serves until the selection is taken.
      pid = spawn({"xclip", "-selection", "clipboard", "-t", offers[0].target, "-i", file}, dir_.path() / "xclip.log");
      ASSERT_GT(pid, 0);
      ::waitpid(pid, nullptr, 0);
    } else {
      args.insert(args.begin(), {"/usr/bin/python3", KORVAN_CLIPBOARD_OWNER});
      pid = spawn(args, dir_.path() / "owner.log");
      ASSERT_GT(pid, 0);
      owners_.push_back(pid);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The new owner holds it, and the window's loop has heard so.
      g_main_context_iteration(nullptr, FALSE);
      const Window now = display().owner();
      if (now != None && now != before && display().owner_changes != changes) return;
      std::this_thread::yield();
    }
    FAIL() << "the clipboard never changed hands: " << korvan::test::read(dir_.path() / "owner.log")
           << korvan::test::read(dir_.path() / "xclip.log");
  }

  void TearDown() override {
    for (pid_t p : owners_) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  }

  void connect() {
    client::SessionConfig config;
    config.address = "127.0.0.1:9";
    config.data_dir = dir_.path() / "client";
    // A session whose thread never runs: its queue takes the command.
    auto handle = client::SessionHandle::spawn_with(
        config, b_->settings, [](client::UiEvent) {}, {},
        [](std::function<void()>) { return std::make_error_code(std::errc::resource_unavailable_try_again); });
    b_->connection.emplace(app::Connection{"127.0.0.1:9", "Ann", std::nullopt, false, 1, std::move(handle)});
  }

  std::vector<pid_t> owners_;
  int serial_ = 0;
};

std::string png_of(std::uint32_t w, std::uint32_t h) {
  return grey_png(w, h, [](std::uint32_t x, std::uint32_t) -> std::uint8_t { return x % 2 ? 40 : 200; });
}

TEST_F(Paste, TheClipboardsPictureGoesToTheSessionAsAChatJpeg) {
  const std::string png = png_of(40, 30), bmp = grey_bmp(30, 24, 128);
  struct Case {
    const char* what;
    std::vector<Offer> offers;  // none: the clipboard stays as it was
    bool xclip;
    bool connected;
    std::string answer;  // as shown()
    std::uint32_t w = 0, h = 0;  // the picture sent
  } cases[] = {
      {"an empty clipboard", {}, false, true, "false"},
      {"a PNG", {{"image/png", png}}, true, true, "true", 40, 30},
      {"a PNG, no session", {{"image/png", png}}, true, false, "false"},
      {"a BMP alone", {{"image/bmp", bmp}}, true, true, "true", 30, 24},
      {"a PNG and a BMP", {{"image/png", png}, {"image/bmp", bmp}}, false, true, "true", 40, 30},
      {"a broken PNG beside a BMP", {{"image/png", "not a picture"}, {"image/bmp", bmp}}, false, true, "true", 30,
       24},
      {"a PNG 8193 pixels wide", {{"image/png", png_of(8193, 1)}}, true, true,
       "error: image_too_large"},
      {"a BMP 8193 pixels high", {{"image/bmp", grey_bmp(1, 8193, 9)}}, true, true,
       "error: image_too_large"},
      {"garbage as PNG", {{"image/png", "\x89PNG but nothing after it"}}, true, true,
       "error: image_invalid"},
      {"garbage as BMP", {{"image/bmp", "BM" + std::string(60, '\x7f')}}, true, true,
       "error: image_invalid"},
      {"a BMP without its mark", {{"image/bmp", "XX" + bmp.substr(2)}}, true, true, "false"},
      {"only text", {{"text/plain", "hello"}}, true, true, "false"},
  };
  for (const auto& c : cases) {
    if (!c.offers.empty()) own(c.offers, c.xclip);
    if (c.connected) {
      connect();
    } else {
      b_->connection.reset();
    }
    EXPECT_EQ(shown(call(req::PasteImage{std::nullopt})), c.answer) << c.what;
    if (!c.w) continue;
    // What the call sent: the same steps, read once more.
    auto images = app::clipboard_images();
    ASSERT_TRUE(images) << c.what;
    auto data = clipboard_image_data(*images);
    ASSERT_TRUE(data && *data) << c.what;
    auto jpeg = from_base64(**data);
    ASSERT_TRUE(jpeg) << c.what;
    auto back = image::check(*jpeg);
    ASSERT_TRUE(back) << c.what;
    EXPECT_TRUE(back->jpeg) << c.what;
    EXPECT_EQ(back->picture.width, c.w) << c.what;
    EXPECT_EQ(back->picture.height, c.h) << c.what;
  }
}

// The page's messages of a session to a real server, pumped as the window's
// loop does; the server's key is trusted when the session asks.
class LivePaste : public Paste {
 protected:
  LivePaste() {
    auto card = std::make_shared<platform::test::FakeAudio>();
    card->inputs.push_back({{"mic", "Microphone"}, {48000, 1}});
    card->outputs.push_back({{"spk", "Speakers"}, {48000, 2}});
    card->default_input = "mic";
    card->default_output = "spk";
    b_->audio = card;
  }
  // The first page message of this type that `ok` accepts, pumping events
  // until it has gone out.
  std::optional<Value> pump_until(std::string_view type, const std::function<bool(const Value&)>& ok = {}) {
    for (std::size_t seen = 0;;) {
      for (; seen < sent_.size(); ++seen) {
        auto v = json::parse(sent_[seen]);
        const Value* t = v ? v->find("type") : nullptr;
        if (t && t->is_string() && t->as_string() == type && (!ok || ok(*v))) return *v;
      }
      if (!events_->wait([](const auto& all) { return !all.empty(); })) return std::nullopt;
      for (auto& e : events_->take()) {
        const auto* s = std::get_if<app::be::Session>(&e);
        if (s && std::holds_alternative<client::ev::Trust>(s->event)) (void)call(req::Client{client::cmd::Trust{true}});
        app::event_to_page(*b_, std::move(e));
      }
    }
  }
};

TEST_F(LivePaste, TheSessionSendsThePastedPictureAsAJpeg) {
  korvan::test::LoopbackServer server("Loopback party");
  ASSERT_TRUE(server.handle);
  ASSERT_TRUE(call(req::Connect{server.address(), "Ann", "", false, false}));
  ASSERT_TRUE(pump_until("logged_in"));
  // The channel's end-to-end keys are ready before a picture can go.
  ASSERT_TRUE(pump_until("view", [](const Value& v) { return *v.find("secured") == Value(true); }));
  own({{"image/bmp", grey_bmp(30, 24, 128)}}, true);
  ASSERT_EQ(shown(call(req::PasteImage{std::nullopt})), "true");
  const auto echo = pump_until("image", [](const Value& v) { return *v.find("me") == Value(true); });
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->find("mime")->as_string(), "image/jpeg");
  auto jpeg = from_base64(echo->find("data")->as_string());
  ASSERT_TRUE(jpeg);
  auto back = image::check(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->jpeg);
  EXPECT_EQ(back->picture.width, 30u);
  EXPECT_EQ(back->picture.height, 24u);
  ASSERT_TRUE(call(req::Client{client::cmd::Disconnect{}}));
  ASSERT_TRUE(pump_until("ended"));
}

TEST(PasteCandidates, TheFirstAcceptedWinsAndTheLastFailureDecides) {
  const std::string png = png_of(4, 3), bmp = grey_bmp(5, 2, 7);
  using K = app::ClipboardImage::Kind;
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* what;
    std::vector<app::ClipboardImage> images;
    expected<std::optional<std::uint32_t>, desktop::Error> width;  // of the picture chosen
  } cases[] = {
      {"none", {}, std::optional<std::uint32_t>()},
      {"PNG first", {{K::png, bytes(png)}, {K::dib, bytes(bmp.substr(14))}}, std::optional<std::uint32_t>(4)},
      {"a refused PNG, then the bitmap", {{K::png, bytes("junk")}, {K::dib, bytes(bmp.substr(14))}},
       std::optional<std::uint32_t>(5)},
      {"the last failure decides", {{K::png, bytes(png_of(8193, 1))}, {K::dib, bytes("junk")}},
       unexpected(desktop::Error::refused("image_invalid"))},
      {"a bitmap too large after a broken PNG", {{K::png, bytes("junk")}, {K::dib, bytes(grey_bmp(8193, 1, 1).substr(14))}},
       unexpected(desktop::Error::refused("image_too_large"))},
  };
  for (const auto& c : cases) {
    auto r = clipboard_image_data(c.images);
    ASSERT_EQ(r.has_value(), c.width.has_value()) << c.what;
    if (!r) {
      EXPECT_EQ(r.error(), c.width.error()) << c.what;
      continue;
    }
    ASSERT_EQ(r->has_value(), c.width->has_value()) << c.what;
    if (!*r) continue;
    auto back = image::check(*from_base64(**r));
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->picture.width, **c.width) << c.what;
  }
}

}  // namespace
}  // namespace korvan::backend::test
