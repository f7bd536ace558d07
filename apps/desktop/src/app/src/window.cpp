// The GTK and WebKitGTK side of the client window.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "korvan/app/run_app.hpp"
#include "korvan/client/session.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/desktop/log.hpp"
#include "korvan/desktop/update_notice.hpp"

extern "C" void korvan_register_resource(void);

namespace korvan::app {

namespace {

// Defines window.ipc in the top frame, over the script message handler.
constexpr const char* kIpcScript =
    "window.ipc = Object.freeze({ postMessage: function (text) {"
    " window.webkit.messageHandlers.korvan.postMessage(String(text)); } });";

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool shown = false;
  guint show_timer = 0;  // until the window shows
  std::span<const Asset> assets;
  std::shared_ptr<LoopProxy> proxy;
  EventLoopHandler* handler = nullptr;
};

bool showing_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(kPageOrigin);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* w = static_cast<const Window*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const AssetAnswer a = serve_asset(w->assets, path ? path : "");
  // The bytes are the program's own and outlive the stream: no copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(a.body.data(), static_cast<gssize>(a.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), a.status == 200 ? "OK" : "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!a.content_type.empty()) {
    const std::string type(a.content_type);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only the page itself may call.
  if (!showing_page(w->view)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  w->proxy->post(ue::Page{text ? std::string(text) : std::string()});
  g_free(text);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view address = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    (void)open_url(address);  // a refused address opens nothing
    return TRUE;
  }
  if (address.starts_with(kPageOrigin)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A page that opens a window gets none; the address goes to the browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = webkit_uri_request_get_uri(request)) (void)open_url(uri);
  return nullptr;
}

// The window first appears with the page painted, so it never shows the
// toolkit's grey or another theme's ground before it.
void show_window(Window& w) {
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
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      GdkRGBA colour{};
      if (text && gdk_rgba_parse(&colour, text)) {
        colour.alpha = 1.0;
        webkit_web_view_set_background_color(w->view, &colour);
        // The toolkit paints the window before the view has its first frame.
        gchar* rgb = gdk_rgba_to_string(&colour);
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
  if (event != WEBKIT_LOAD_FINISHED || w->shown || !showing_page(view)) return;
  static constexpr std::string_view kThemeColor =
      "(document.querySelector('meta[name=\"theme-color\"]') || {}).content || ''";
  webkit_web_view_evaluate_javascript(view, kThemeColor.data(), static_cast<gssize>(kThemeColor.size()), nullptr,
                                      nullptr, nullptr, on_theme_color, w);
}

// A page that never finishes loading still gets its window.
gboolean show_anyway(gpointer data) {
  auto* w = static_cast<Window*>(data);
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

gboolean drain(gpointer data) {
  auto* w = static_cast<Window*>(data);
  while (auto ev = w->proxy->pop())
    if (w->handler) w->handler->on_event(std::move(*ev));
  return G_SOURCE_REMOVE;
}

void set_icon(GtkWindow* window) {
  korvan_register_resource();
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/org/korvan/desktop/korvan.png", &error);
  if (icon) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  } else {
    g_clear_error(&error);
  }
}

WebKitWebView* make_view(Window& w, const std::filesystem::path& data_dir) {
  const std::string base = (data_dir / "webview").string();
  const std::string cache = (data_dir / "webview" / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "korvan");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korvan");
  webkit_web_context_register_uri_scheme(context, "korvan", on_scheme_request, &w, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::korvan", G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler(content, "korvan");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  const GdkRGBA background{8 / 255.0, 8 / 255.0, 10 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  // Every window the page asks for is refused and its address handed to the
  // browser, so a script may ask without a click.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  return view;
}

void deliver(WebKitWebView* view, std::string_view json) {
  std::string script = "window.__korvan && window.__korvan.receive(";
  script += json;
  script += ")";
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

constexpr guint kShowAnywayMs = 3000;

}  // namespace

std::optional<std::string> run_app(const AppConfig& config) {
  // 1.
  const std::filesystem::path data = desktop::desktop_data_dir();
  const std::filesystem::path server = desktop::host_data_dir();
  const std::filesystem::path marker = data / "open";
  // 2.
  std::error_code ec;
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
  w.assets = config.assets;
  GMainContext* loop_context = g_main_context_default();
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
  set_icon(GTK_WINDOW(w.window));
  // 8.
  w.view = make_view(w, data);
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
                                     return gtk_window_is_active(GTK_WINDOW(w.window)) && !minimized;
                                   },
                               .quit = [] { gtk_main_quit(); },
                           });
  w.handler = &handler;
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  if (config.on_proxy) config.on_proxy(w.proxy);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  webkit_web_view_load_uri(w.view, std::string(kPageOrigin).c_str());
  w.show_timer = g_timeout_add(kShowAnywayMs, show_anyway, &w);
  // 11.
  gtk_main();
  if (w.show_timer) g_source_remove(w.show_timer);
  w.shown = true;
  w.proxy->close();
  w.handler = nullptr;
  // The session was told to disconnect; its goodbye to the server is short.
  (void)client::wait_for_sessions(std::chrono::seconds(2));
  return std::nullopt;
}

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
