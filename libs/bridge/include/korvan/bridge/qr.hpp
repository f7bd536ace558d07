#pragma once
// QR codes for the page: the desktop's calls "qr" and the browser module's
// `qr` make them with this one encoder, so both draw the same modules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::bridge {

struct QrCode {
  std::uint32_t size = 0;         // modules per side
  std::vector<std::string> rows;  // top to bottom, "1" dark and "0" light
  bool operator==(const QrCode&) const = default;
};

// Error correction: M, or the strongest level that needs no larger version.
enum class QrLevel { at_least_m, m };

// One segment (numeric, alphanumeric or bytes of the UTF-8 text), the
// smallest version, the mask of the lowest penalty; nothing when no version
// holds the text.
std::optional<QrCode> qr_code(std::string_view text, QrLevel level = QrLevel::at_least_m);

}  // namespace korvan::bridge
