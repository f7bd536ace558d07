#pragma once
// The desktop log "app.log" in the desktop data folder: one line per call,
// the home folder masked, rotated to "app.old.log" past 64 KiB. Both process
// modes append to it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvan::desktop {

inline constexpr std::uint64_t kLogLimit = 65536;
inline constexpr std::string_view kProfileMask = "%USERPROFILE%";

// Set once at start; a second call keeps the first path and returns false.
bool set_log_path(const std::filesystem::path& path);
// Empty until set.
std::filesystem::path log_path();

// Appends "<UTC time> UTC <message>\n". Never fails its caller: a line that
// cannot be written is lost. Does nothing before the path is set.
void app_log(std::string_view message);

// The message as the log writes it: every occurrence of `home` (when not
// empty) masked, line feeds and carriage returns turned into blanks.
std::string clean_message(std::string_view message, std::string_view home);

// "year-month-day hour:minute:second", the year four digits; 0 before 1970.
void format_utc(std::string& out, std::int64_t unix_seconds);

// One word of a network text with any address in it replaced by "<address>".
std::string redact_addresses(std::string_view word);
// The whole text, split at blanks, each word filtered, joined again.
std::string redact_text(std::string_view text);

namespace detail {
// Appends one already built line with one write, rotating first; safe in a
// signal handler (no allocation, no locks).
void append_raw(const char* line, std::size_t len) noexcept;
}  // namespace detail

}  // namespace korvan::desktop
