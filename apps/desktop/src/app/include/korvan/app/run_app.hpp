#pragma once
// The client window: a GTK window with a WebKitGTK web view on the embedded
// page, and the loop that carries every page call on the first thread.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvan/app/assets.hpp"
#include "korvan/app/backend.hpp"
#include "korvan/app/system.hpp"

namespace korvan::app {

inline constexpr std::string_view kPageOrigin = "korvan://localhost/";
inline constexpr int kWidth = 1180, kHeight = 760, kMinWidth = 820, kMinHeight = 540;

struct AppConfig {
  std::span<const Asset> assets;
  Executor execute;  // execute_unavailable when empty
  // Called on the first thread once the loop's proxy exists (tests post through it).
  std::function<void(std::shared_ptr<LoopProxy>)> on_proxy;
};

// Runs the client window to its end; a failure text when no window could be made.
std::optional<std::string> run_app(const AppConfig& config);

// A parentless modal box "Korvan" with the error icon and OK; the text goes
// to the standard error stream when no display can be opened.
void show_start_error(const std::string& text);

}  // namespace korvan::app
