// The Boss Room process on GTK and WebKitGTK.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "korvan/app/run_app.hpp"
#include "korvan/app/web_view.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/bossroom/instance.hpp"
#include "korvan/bossroom/run.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/desktop/log.hpp"
#include "korvan/desktop/update_notice.hpp"
#include "korvan/tray/tray.hpp"

namespace korvan::bossroom {

namespace {

constexpr std::string_view kBossRoomQuery = "?view=bossroom";
constexpr int kBossRoomWidth = 1180, kBossRoomHeight = 760, kBossRoomMinWidth = 860, kBossRoomMinHeight = 560;
constexpr int kPartyWidth = 960, kPartyHeight = 780, kPartyMin = 420;

// Posts from any thread wake the loop; posts after close() fail.
class Queue {
 public:
  expected<void, desktop::Error> post(BossRoomEvent e) {
    {
      std::lock_guard lock(m_);
      if (closed_) return unexpected(desktop::Error::failed("the Boss Room has ended"));
      queue_.push_back(std::move(e));
      if (queue_.size() > 1) return {};
    }
    // Never run here: a handler that posts gets its event after it returns.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, drain_source, this, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return {};
  }
  std::optional<BossRoomEvent> pop() {
    std::lock_guard lock(m_);
    if (queue_.empty()) return std::nullopt;
    BossRoomEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    queue_.clear();
  }
  std::function<void(BossRoomEvent)> on_event;

 private:
  static gboolean drain_source(gpointer data) {
    auto* q = static_cast<Queue*>(data);
    while (auto e = q->pop())
      if (q->on_event) q->on_event(std::move(*e));
    return G_SOURCE_REMOVE;
  }
  std::mutex m_;
  std::deque<BossRoomEvent> queue_;
  bool closed_ = false;
};

struct PageWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct State {
  std::shared_ptr<Queue> queue;
  Sender sender;
  Room room;
  WebKitWebContext* context = nullptr;  // the one data manager of both views
  PageWindow boss;
  std::optional<PageWindow> party;
  bool party_fullscreen = false;
  tray::TrayHandle tray;
  std::filesystem::path marker;
  std::function<void(const Room&, int, std::string_view)> handle;
};

std::string page_address(std::string_view query) { return std::string(app::kPageOrigin) + std::string(query); }

void end_loop(State& s, std::string_view reason, bool drop_marker) {
  desktop::app_log("exit: " + std::string(reason));
  if (drop_marker) {
    std::error_code ec;
    std::filesystem::remove(s.marker, ec);
  }
  gtk_main_quit();
}

void show_boss_room(State& s) {
  desktop::write_bossroom_marker(s.marker, true);
  gtk_widget_show_all(s.boss.window);
  gtk_window_present(GTK_WINDOW(s.boss.window));
}

gboolean on_boss_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (s.tray) {
    desktop::write_bossroom_marker(s.marker, false);
    gtk_widget_hide(s.boss.window);
  } else {
    end_loop(s, "Boss Room window closed", true);
  }
  return TRUE;
}

void close_party(State& s) {
  if (!s.party) return;
  gtk_widget_destroy(s.party->window);  // the view goes with it
  s.party.reset();
  s.party_fullscreen = false;
}

gboolean on_party_delete(GtkWidget*, GdkEvent*, gpointer data) {
  close_party(*static_cast<State*>(data));
  return TRUE;
}

gboolean on_party_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    s.party_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// The page's texts reach the loop as Ipc of their window.
app::PageText ipc_of(const Sender& sender, int window) {
  return [sender, window](std::string text) { (void)sender(ev::Ipc{window, std::move(text)}); };
}

PageWindow make_window(State& s, const char* title, int width, int height, int min_width, int min_height,
                       int window, std::string_view query) {
  PageWindow w;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), title);
  gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  app::set_window_icon(GTK_WINDOW(w.window));
  w.view = app::make_web_view(s.context, ipc_of(s.sender, window));
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  webkit_web_view_load_uri(w.view, page_address(query).c_str());
  return w;
}

void open_party(State& s, const std::optional<std::string>& server) {
  const std::string query = party_query(server);
  if (s.party) {
    webkit_web_view_load_uri(s.party->view, page_address(query).c_str());
    gtk_window_present(GTK_WINDOW(s.party->window));
    return;
  }
  s.party = make_window(s, "Korvan LAN party", kPartyWidth, kPartyHeight, kPartyMin, kPartyMin, kPartyWindow, query);
  g_signal_connect(s.party->window, "delete-event", G_CALLBACK(on_party_delete), &s);
  g_signal_connect(s.party->window, "window-state-event", G_CALLBACK(on_party_state), &s);
  gtk_widget_show_all(s.party->window);
}

template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

void on_event(State& s, BossRoomEvent e) {
  std::visit(Visit{
                 [&](ev::Ipc& m) { s.handle(s.room, m.window, m.text); },
                 [&](ev::Deliver& m) {
                   if (m.window == kBossRoomWindow)
                     app::deliver(s.boss.view, m.json);
                   else if (s.party)
                     app::deliver(s.party->view, m.json);
                 },
                 [&](ev::PartyOpen& m) { open_party(s, m.server); },
                 [&](ev::PartyClose&) { close_party(s); },
                 [&](ev::PartyFullscreen&) {
                   if (!s.party) return;
                   // Set at once: a window manager may never answer.
                   s.party_fullscreen = !s.party_fullscreen;
                   if (s.party_fullscreen)
                     gtk_window_fullscreen(GTK_WINDOW(s.party->window));
                   else
                     gtk_window_unfullscreen(GTK_WINDOW(s.party->window));
                 },
                 [&](ev::Tray& m) {
                   if (m.exit)
                     end_loop(s, "Boss Room: exit from the tray", true);
                   else
                     show_boss_room(s);
                 },
                 [&](ev::ClosedForUpdate&) { end_loop(s, "Boss Room closed for an update", false); },
             },
             e);
}

}  // namespace

std::string party_query(const std::optional<std::string>& server) {
  std::string out = "?view=party";
  if (!server) return out;
  out += "&server=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : *server) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == ':';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> run_boss_room(const BossRoomConfig& config) {
  // 1.
  const std::filesystem::path data = desktop::desktop_data_dir();
  const std::filesystem::path marker = data / "bossroom-open";
  bool hidden = config.tray;
  // 2.
  if (desktop::has_resume_arg()) {
    const auto text = files::read_file(marker);
    if (!text) {
      desktop::app_log("exit: resume: the Boss Room was not open before the update");
      return std::nullopt;
    }
    hidden = trim_white_space(*text) != "window";
    desktop::app_log(hidden ? "resume: Boss Room back as tray icon" : "resume: Boss Room window back");
  }
  // 3.
  if (desktop::update_notice(client::Settings::load(data).language)) return std::nullopt;
  // 4.
  const char* data_env = std::getenv("KORVAN_DATA_DIR");
  const std::string suffix = instance_suffix(data_env ? std::optional<std::string_view>(data_env) : std::nullopt);
  const Instance instance = claim_instance(instance_folder(data), suffix);
  if (instance.outcome == Instance::Outcome::kAlreadyRunning) {
    desktop::app_log("exit: Boss Room already running");
    return std::nullopt;
  }
  // 5.
  if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open display");
  State s;
  s.queue = std::make_shared<Queue>();
  s.sender = [queue = s.queue](BossRoomEvent e) { return queue->post(std::move(e)); };
  s.queue->on_event = [&s](BossRoomEvent e) { on_event(s, std::move(e)); };
  s.marker = marker;
  s.handle = config.handle ? config.handle : handle_page_message;
  s.context = app::make_web_context(data / "webview-bossroom", config.assets);
  s.boss = make_window(s, "Korvan Boss Room", kBossRoomWidth, kBossRoomHeight, kBossRoomMinWidth, kBossRoomMinHeight,
                       kBossRoomWindow, kBossRoomQuery);
  g_signal_connect(s.boss.window, "delete-event", G_CALLBACK(on_boss_delete), &s);
  if (!hidden) gtk_widget_show_all(s.boss.window);
  // 7.
  s.room = Room{s.sender, data, client::Settings::load(data).language};
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  desktop::write_bossroom_marker(marker, !hidden);
  // 8. Never joined: it ends after its one post or with the process.
  std::thread([sender = s.sender] { desktop::update_watcher([&sender] { (void)sender(ev::ClosedForUpdate{}); }); })
      .detach();
  // 9.
  const std::filesystem::path icon_png = data / "tray" / "korvan-bossroom.png";
  std::filesystem::create_directories(icon_png.parent_path(), ec);
  (void)files::write_atomic(icon_png, app::program_icon_png());
  auto icon = tray::tray_create(tray::tray_texts(s.room.language), icon_png,
                                [sender = s.sender](bool exit) { (void)sender(ev::Tray{exit}); });
  if (icon) {
    s.tray = std::move(*icon);
  } else {
    // Told in the window too: without a tray, closing it ends the Boss Room.
    std::fprintf(stderr, "tray icon not available: %s\n", icon.error().text().c_str());
    desktop::app_log("tray icon not available: " + icon.error().text());
    s.room.tray_problem = icon.error().text();
  }
  if (instance.listen_fd >= 0)
    std::thread([fd = instance.listen_fd, sender = s.sender] {
      show_listener(fd, [&sender] { (void)sender(ev::Tray{false}); });
    }).detach();
  // 10.
  gtk_main();
  s.queue->close();
  s.queue->on_event = nullptr;
  s.tray.reset();
  close_party(s);
  gtk_widget_destroy(s.boss.window);
  g_object_unref(s.context);
  return std::nullopt;
}

}  // namespace korvan::bossroom
