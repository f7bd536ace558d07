#pragma once
// What the web views of all the program's windows share: a data manager in
// its own folder that serves the page under "korvan", and views on it that go
// nowhere but the page and hand every new window to the browser.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "korvan/app/assets.hpp"

namespace korvan::app {

// The data manager keeps its data in `folder` and its cache in folder/cache;
// `assets` must outlive the context. The caller owns the reference.
WebKitWebContext* make_web_context(const std::filesystem::path& folder, std::span<const Asset> assets);

// What the page posts through window.ipc, only while the view shows the page.
using PageText = std::function<void(std::string)>;

// A floating view on `context`: the page's window.ipc, the page's ground,
// sound without a click, the page's origin only; `on_text` lives as long as
// the view.
WebKitWebView* make_web_view(WebKitWebContext* context, PageText on_text);

bool showing_page(WebKitWebView* view);

// Runs "window.__korvan && window.__korvan.receive(<json>)" in the view; the
// result is not looked at.
void deliver(WebKitWebView* view, std::string_view json);

// The program's icon from its resources.
void set_window_icon(GtkWindow* window);
// The same icon's PNG bytes; empty when the resource is missing.
std::string program_icon_png();

}  // namespace korvan::app
