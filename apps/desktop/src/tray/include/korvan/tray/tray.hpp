#pragma once
// The Boss Room's icon in the status area: a menu with "open" and "exit".
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/desktop/error.hpp"

namespace korvan::tray {

struct TrayTexts {
  std::string_view open, exit;
};

// By the two-byte language code; anything else is English.
TrayTexts tray_texts(std::string_view language);

// Called on the GTK loop's thread with true for "exit", false for "open".
using TrayCommand = std::function<void(bool exit)>;

class TrayIcon;
struct TrayIconDeleter {
  void operator()(TrayIcon* icon) const;
};
// Dropping it removes the icon.
using TrayHandle = std::unique_ptr<TrayIcon, TrayIconDeleter>;

// On the GTK loop's thread, after gtk_init, with the icon as a PNG file.
// Fails when no status-area host listens on the session bus; once made, the
// icon registers again by itself when a host comes back.
expected<TrayHandle, desktop::Error> tray_create(const TrayTexts& texts, const std::filesystem::path& icon_png,
                                                 TrayCommand command);

}  // namespace korvan::tray
