#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <mutex>

#include "korvan/platform/keys.hpp"

namespace korvan::platform {
namespace {

struct Pair {
  std::uint32_t vk;
  KeySym sym;
};

// Virtual-key codes without an obvious run of keysyms. The generic ones
// (shift, control, alt) are matched by their left key here and by both keys
// in `pressed`.
constexpr Pair kNamed[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab},        {0x0D, XK_Return},     {0x10, XK_Shift_L},   {0x11, XK_Control_L},
    {0x12, XK_Alt_L},     {0x13, XK_Pause},      {0x14, XK_Caps_Lock},  {0x1B, XK_Escape},    {0x20, XK_space},
    {0x21, XK_Prior},     {0x22, XK_Next},       {0x23, XK_End},        {0x24, XK_Home},      {0x25, XK_Left},
    {0x26, XK_Up},        {0x27, XK_Right},      {0x28, XK_Down},       {0x2C, XK_Print},     {0x2D, XK_Insert},
    {0x2E, XK_Delete},    {0x5B, XK_Super_L},    {0x5C, XK_Super_R},    {0x5D, XK_Menu},      {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},    {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide}, {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock}, {0xA0, XK_Shift_L},  {0xA1, XK_Shift_R},    {0xA2, XK_Control_L}, {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},     {0xA5, XK_Alt_R},      {0xBA, XK_semicolon},  {0xBB, XK_equal},     {0xBC, XK_comma},
    {0xBD, XK_minus},     {0xBE, XK_period},     {0xBF, XK_slash},      {0xC0, XK_grave},     {0xDB, XK_bracketleft},
    {0xDC, XK_backslash}, {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},
};

class NoKeys final : public KeyState {
 public:
  bool pressed(std::uint32_t) override { return false; }
};

class X11Keys final : public KeyState {
 public:
  explicit X11Keys(Display* d) : display_(d) {}
  ~X11Keys() override { XCloseDisplay(display_); }

  bool pressed(std::uint32_t code) override {
    if (code < 1 || code > 254) return false;
    char keys[32];
    XQueryKeymap(display_, keys);
    auto down = [&](KeySym sym) {
      const KeyCode kc = XKeysymToKeycode(display_, sym);
      return kc != 0 && (keys[kc / 8] >> (kc % 8)) & 1;
    };
    switch (code) {  // either side of the generic modifiers
      case 0x10: return down(XK_Shift_L) || down(XK_Shift_R);
      case 0x11: return down(XK_Control_L) || down(XK_Control_R);
      case 0x12: return down(XK_Alt_L) || down(XK_Alt_R);
      default: break;
    }
    const KeySym sym = keysym_for_virtual_key(code);
    return sym != 0 && down(sym);
  }

 private:
  Display* display_;
};

}  // namespace

unsigned long keysym_for_virtual_key(std::uint32_t code) {
  if (code >= 'A' && code <= 'Z') return XK_a + (code - 'A');
  if (code >= '0' && code <= '9') return XK_0 + (code - '0');
  if (code >= 0x60 && code <= 0x69) return XK_KP_0 + (code - 0x60);
  if (code >= 0x70 && code <= 0x87) return XK_F1 + (code - 0x70);
  for (const Pair& p : kNamed)
    if (p.vk == code) return p.sym;
  return 0;
}

std::unique_ptr<KeyState> open_key_state() {
  if (Display* d = XOpenDisplay(nullptr)) return std::make_unique<X11Keys>(d);
  return std::make_unique<NoKeys>();
}

bool key_state_available() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace korvan::platform
