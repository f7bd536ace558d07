// The GTK and WebKitGTK side of the client window.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "korvan/app/run_app.hpp"
#include "korvan/app/web_view.hpp"
#include "korvan/client/session.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/desktop/log.hpp"
#include "korvan/desktop/update_notice.hpp"

namespace korvan::app {

namespace {

// State the GTK and WebKit callbacks share through their user-data pointer. It lives on the stack
// of run_app, which stays in gtk_main while they run, so the address stays valid for them.
struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool shown = false;
  guint show_timer = 0;  // until the window shows
  std::shared_ptr<LoopProxy> proxy;
  EventLoopHandler* handler = nullptr;
};

// The window first appears with the page painted, so it never shows the
// toolkit's grey or another theme's ground before it.
void show_window(Window& w) {
  // Two paths lead here, the theme colour and the timeout; whichever comes first cancels the
  // timer, and a later call does nothing.
  if (w.show_timer) g_source_remove(w.show_timer);
  w.show_timer = 0;
  if (w.shown) return;
  w.shown = true;
  gtk_widget_show_all(w.window);
}

// The page's window colour (its theme-color) becomes the view's ground, then
// the window shows.
void on_theme_color(GObject* source, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A failed script gives null here; the window is still shown at the end, just without a colour.
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      GdkRGBA colour{};
      if (text && gdk_rgba_parse(&colour, text)) {
        colour.alpha = 1.0;
        webkit_web_view_set_background_color(w->view, &colour);
        // The toolkit paints the window before the view has its first frame.
        gchar* rgb = gdk_rgba_to_string(&colour);
        // For the page colour #121212 GDK gives rgb(18,18,18), as 0x12 is 18, and the rule sets
        // that as the window's background.
        const std::string css = std::string("window { background-color: ") + rgb + "; }";
        g_free(rgb);
        GtkCssProvider* provider = gtk_css_provider_new();
        if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr))
          gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                         GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
      }
      g_free(text);
    }
    g_object_unref(value);
  }
  show_window(*w);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The signal also comes for the start and commit of a load, when the page's meta tag may not be
  // there yet.
  if (event != WEBKIT_LOAD_FINISHED || w->shown || !showing_page(view)) return;
  static constexpr std::string_view kThemeColor =
      "(document.querySelector('meta[name=\"theme-color\"]') || {}).content || ''";
  // The script gives an empty string when the page has no theme-color; that does not parse as a
  // colour, and on_theme_color goes straight to showing the window.
  webkit_web_view_evaluate_javascript(view, kThemeColor.data(), static_cast<gssize>(kThemeColor.size()), nullptr,
                                      nullptr, nullptr, on_theme_color, w);
}

// A page that never finishes loading still gets its window.
gboolean show_anyway(gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Cleared first, since returning G_SOURCE_REMOVE already removes this source; show_window would
  // otherwise remove the same id itself.
  w->show_timer = 0;
  show_window(*w);
  return G_SOURCE_REMOVE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->handler) w->handler->on_close_request();
  return TRUE;  // the handler ends the loop; the window goes with the process
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

// Runs in the main loop and empties the queue in one go, so a wake-up that comes after it may find
// nothing. Each wake-up adds its own source, which is why this one is removed.
gboolean drain(gpointer data) {
  auto* w = static_cast<Window*>(data);
  while (auto ev = w->proxy->pop())
    if (w->handler) w->handler->on_event(std::move(*ev));
  return G_SOURCE_REMOVE;
}

constexpr guint kShowAnywayMs = 3000;

}  // namespace

// Returns nothing for a normal end, also when it leaves early for an update, and a text when the
// window could not be opened.
std::optional<std::string> run_app(const AppConfig& config) {
  // 1.
  const std::filesystem::path data = desktop::desktop_data_dir();
  const std::filesystem::path server = desktop::host_data_dir();
  const std::filesystem::path marker = data / "open";
  // 2.
  std::error_code ec;
  // The marker must be checked before step 4 creates it, or a resume would find it every time.
  if (desktop::has_resume_arg() && !std::filesystem::exists(marker, ec)) {
    desktop::app_log("exit: resume: the app was not open before the update");
    return std::nullopt;
  }
  // 3.
  const client::Settings settings = client::Settings::load(data);
  if (desktop::update_notice(settings.language)) return std::nullopt;
  // 4.
  std::filesystem::create_directories(data, ec);
  { std::ofstream touch(marker, std::ios::binary | std::ios::app); }
  // 5.
  desktop::app_log("window opening");
  // 6.
  if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open display");
  // 7.
  Window w;
  GMainContext* loop_context = g_main_context_default();
  // GLib allows attaching a source from another thread, so an event posted by the update watcher
  // is still handled by drain on the main thread.
  w.proxy = std::make_shared<LoopProxy>([&w, loop_context] {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, drain, &w, nullptr);
    g_source_attach(source, loop_context);
    g_source_unref(source);
  });
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w.window) return std::string("the window could not be created");
  gtk_window_set_title(GTK_WINDOW(w.window), "Korvan");
  gtk_window_set_default_size(GTK_WINDOW(w.window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_window_icon(GTK_WINDOW(w.window));
  // 8.
  WebKitWebContext* context = make_web_context(data / "webview", config.assets);
  w.view = make_web_view(context, [proxy = w.proxy](std::string text) { (void)proxy->post(ue::Page{std::move(text)}); });
  g_object_unref(context);
  if (!w.view) return std::string("the web view could not be created");
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  // 9. Never joined: it ends after its one post or with the process.
  std::thread([proxy = w.proxy] { desktop::update_watcher([&proxy] { (void)proxy->post(ue::ClosedForUpdate{}); }); })
      .detach();
  // 10.
  WebKitWebView* view = w.view;
  Backend backend(data, server, [view](std::string_view json) { deliver(view, json); }, event_sink_of(w.proxy));
  EventLoopHandler handler(backend, config.execute ? config.execute : Executor(execute_unavailable), marker,
                           WindowHooks{
                               .request_attention = [&w] { gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE); },
                               .focused =
                                   [&w] {
                                     GdkWindow* gw = gtk_widget_get_window(w.window);
                                     const bool minimized =
                                         gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
                                     // An active window that is iconified does not count as
                                     // focused. Before the window is realized there is no GDK
                                     // window, and then the active flag alone decides.
                                     return gtk_window_is_active(GTK_WINDOW(w.window)) && !minimized;
                                   },
                               .quit = [] { gtk_main_quit(); },
                           });
  // Set before on_proxy and before gtk_main, so no event is popped while there is no handler to
  // take it.
  w.handler = &handler;
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  if (config.on_proxy) config.on_proxy(w.proxy);
  // Connected before the load starts so that its finish cannot be missed.
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  webkit_web_view_load_uri(w.view, std::string(kPageOrigin).c_str());
  w.show_timer = g_timeout_add(kShowAnywayMs, show_anyway, &w);
  // 11.
  gtk_main();
  // The timer holds the address of w, which ends with this function. Marking the window shown
  // makes a late load event do nothing, and without a handler a late drain just discards its
  // events.
  if (w.show_timer) g_source_remove(w.show_timer);
  w.shown = true;
  w.proxy->close();
  w.handler = nullptr;
  // The session was told to disconnect; its goodbye to the server is short.
  (void)client::wait_for_sessions(std::chrono::seconds(2));
  return std::nullopt;
}

// Without a display the text goes to stderr. The dialog runs its own loop, so this works without
// gtk_main.
void show_start_error(const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Korvan");
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace korvan::app
