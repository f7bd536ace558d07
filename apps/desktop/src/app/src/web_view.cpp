// The web views of all the program's windows.
#include "korvan/app/web_view.hpp"

#include <libsoup/soup.h>

#include "korvan/app/run_app.hpp"
#include "korvan/app/system.hpp"

// Declared at global scope with C linkage so that the name links to the C function that registers
// the embedded resources.
extern "C" void korvan_register_resource(void);

namespace korvan::app {

namespace {

// Defines window.ipc in the top frame, over the script message handler.
constexpr const char* kIpcScript =
    "window.ipc = Object.freeze({ postMessage: function (text) {"
    " window.webkit.messageHandlers.korvan.postMessage(String(text)); } });";

// Ties the page's messages to their view. The pointer holds no reference and stays null until
// make_web_view has created the view; the signal connection owns this object and deletes it.
struct ViewText {
  WebKitWebView* view = nullptr;
  PageText on_text;
};

// Answers one request on the "korvan" scheme. A missing path counts as "", which serve_asset turns
// into "index.html". A 404 carries the policy headers too but no content type, as its type is
// empty.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const std::span<const Asset>*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const AssetAnswer a = serve_asset(*assets, path ? path : "");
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
  // The response and the request hold their own references by now, so the ones made here are given
  // up.
  g_object_unref(response);
  g_object_unref(stream);
}

// Anything but a string is dropped. The injected window.ipc converts its argument with String, but
// a script can also post to the message handler directly.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* t = static_cast<ViewText*>(data);
  // Only the page itself may call.
  if (!t->view || !showing_page(t->view)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  t->on_text(text ? std::string(text) : std::string());
  g_free(text);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // This has to come before the cast below: a response decision is not a navigation decision.
  // FALSE leaves it to WebKit's default handling.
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
  // kPageOrigin ends in "/", so a longer host name that merely begins with "localhost" does not
  // match. Every other address is ignored here, and unlike a new window it is not passed to the
  // browser.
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

}  // namespace

// The address is null before the first load, which counts as not showing the page.
bool showing_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(kPageOrigin);
}

// The context keeps its own reference to the manager, so the local one is released. The scheme is
// registered before the context is returned, so it is in place for the first view's first load.
WebKitWebContext* make_web_context(const std::filesystem::path& folder, std::span<const Asset> assets) {
  const std::string base = folder.string();
  const std::string cache = (folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "korvan");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korvan");
  // The callback runs long after this function returns, so the span gets a heap copy that is
  // deleted with the registration. Only the span is copied; the table it points to is still the
  // caller's.
  webkit_web_context_register_uri_scheme(context, "korvan", on_scheme_request, new std::span<const Asset>(assets),
                                         [](gpointer p) { delete static_cast<std::span<const Asset>*>(p); });
  return context;
}

// The script and the message handler are set up before the view exists, so window.ipc is there
// when the first document starts. The name "korvan" has to be the same in kIpcScript, in the
// signal's detail and in the handler's registration, or messages no longer arrive.
WebKitWebView* make_web_view(WebKitWebContext* context, PageText on_text) {
  auto* text = new ViewText{nullptr, std::move(on_text)};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can come in unheard. The destroy
  // notify deletes the ViewText when the connection goes away.
  g_signal_connect_data(content, "script-message-received::korvan", G_CALLBACK(on_script_message), text,
                        [](gpointer p, GClosure*) { delete static_cast<ViewText*>(p); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, "korvan");

  // The page's effect sounds play without a click first.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The content manager is given at construction because it cannot be replaced later. The view
  // holds references to it and to the policies, so the local ones are dropped after this.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  // Until this is set, on_script_message drops whatever arrives.
  text->view = view;
  const GdkRGBA background{8 / 255.0, 8 / 255.0, 10 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  // Every window the page asks for is refused and its address handed to the
  // browser, so a script may ask without a click.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  return view;
}

// The JSON is pasted into the script as an expression, so it must be well-formed: {"type":"lan"}
// becomes receive({"type":"lan"}). If the page has not defined window.__korvan yet, the && stops
// there and the message is lost, not queued.
void deliver(WebKitWebView* view, std::string_view json) {
  std::string script = "window.__korvan && window.__korvan.receive(";
  script += json;
  script += ")";
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace {

constexpr const char* kIconResource = "/org/korvan/desktop/korvan.png";

// The static local makes the registration run once, however many callers there are. The comma
// expression supplies a value because the function itself returns void.
void register_resources() {
  static const bool registered = (korvan_register_resource(), true);
  (void)registered;
}

}  // namespace

// The bytes are copied by length, since PNG data contains zeros, and before the GBytes is
// released.
std::string program_icon_png() {
  register_resources();
  GBytes* bytes = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

// The window takes its own reference to the icon. If the icon cannot be loaded, the error is
// cleared and the window stays as it was.
void set_window_icon(GtkWindow* window) {
  register_resources();
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResource, &error);
  if (icon) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  } else {
    g_clear_error(&error);
  }
}

}  // namespace korvan::app
