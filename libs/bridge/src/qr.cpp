/*
 * Turns a text into a square grid of '0' and '1' rows with libqrencode. The first pass uses level
 * M and the smallest version that holds the text; unless the caller asked for m, further passes
 * try stronger levels at that same size. If the first pass fails there is no result, while a
 * failed stronger pass merely keeps the earlier code.
 */
#include "korvan/bridge/qr.hpp"

#include <qrencode.h>

#include <memory>

namespace korvan::bridge {

namespace {

constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

QRencodeMode mode_of(std::string_view text) {
  // find_first_not_of gives npos for an empty text too, which would count as all digits below.
  if (text.empty()) return QR_MODE_8;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) return QR_MODE_NUM;
  // One character outside the set moves the whole text to bytes: "AB12" is alphanumeric, "Ab12" is
  // not.
  if (text.find_first_not_of(kAlphanumeric) == std::string_view::npos) return QR_MODE_AN;
  return QR_MODE_8;
}

struct CodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};
using Code = std::unique_ptr<QRcode, CodeFree>;

// The code in one segment at `version` (0: the smallest that holds it).
Code encode(std::string_view text, int version, QRecLevel level) {
  // QRcode_encodeInput does not take the input over, so it is released here on every return.
  std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(version, level), &QRinput_free);
  if (!input) return nullptr;
  if (!text.empty() &&
      QRinput_append(input.get(), mode_of(text), static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0)
    return nullptr;
  return Code(QRcode_encodeInput(input.get()));
}

QrCode modules(const QRcode& code) {
  QrCode out;
  const auto width = static_cast<std::size_t>(code.width);
  out.size = static_cast<std::uint32_t>(width);
  out.rows.reserve(width);
  for (std::size_t y = 0; y < width; ++y) {
    std::string row(width, '0');
    // Only the lowest bit of a module's byte says dark or light; the other bits describe its role
    // in the symbol.
    for (std::size_t x = 0; x < width; ++x)
      if (code.data[y * width + x] & 1) row[x] = '1';
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::optional<QrCode> qr_code(std::string_view text, QrLevel choice) {
  Code code = encode(text, 0, QR_ECLEVEL_M);
  if (!code) return std::nullopt;
  if (choice == QrLevel::m) return modules(*code);
  // A stronger level for free when the version stays (the encoder grows the
  // version when the data no longer fits).
  for (QRecLevel level : {QR_ECLEVEL_H, QR_ECLEVEL_Q}) {
    Code stronger = encode(text, code->version, level);
    if (stronger && stronger->version == code->version) {
      code = std::move(stronger);
      break;
    }
  }
  return modules(*code);
}

}  // namespace korvan::bridge
