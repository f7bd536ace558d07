#pragma once
// The desktop's ways out to the rest of the system: the browser, the file
// manager, a second copy of the program and the clipboard. Main thread only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/desktop/error.hpp"

namespace korvan::app {

inline constexpr std::size_t kMaxUrl = 2048;

// True for an http or https address (any case) of at most 2048 bytes with no
// control character, blank, double quote or other white space.
bool acceptable_url(std::string_view url);
// Opens an acceptable address in the user's browser: "link" for any other,
// the system's text when xdg-open cannot be started.
expected<void, desktop::Error> open_url(std::string_view url);

// Shows the file selected in the file manager (org.freedesktop.FileManager1
// on the session bus), else opens its folder with xdg-open.
expected<void, desktop::Error> show_in_file_manager(const std::filesystem::path& file);

// Starts this program again with "--boss-room"; GLib reaps it.
expected<void, desktop::Error> start_boss_room();

// One picture the clipboard offers: "image/png" as png, "image/bmp" (its
// file header removed) as a device-independent bitmap.
struct ClipboardImage {
  enum class Kind { png, dib };
  Kind kind;
  Bytes bytes;
};
// PNG first, then the bitmap, each only when the owner lists it; a target
// that is missing, empty, larger than
// image::kMaxClipboardBitmap or (for the bitmap) without "BM" is no candidate.
expected<std::vector<ClipboardImage>, desktop::Error> clipboard_images();

}  // namespace korvan::app
