#pragma once
// Polling the keyboard by Windows virtual-key code, the form the settings
// store keys in. On X11 the whole keymap is read; without a display every
// key reads as up.
#include <cstdint>
#include <memory>

namespace korvan::platform {

class KeyState {
 public:
  virtual ~KeyState() = default;
  // Whether the key with this virtual-key code is held now; codes outside
  // 1 to 254, and keys this system has no such key for, are up.
  virtual bool pressed(std::uint32_t code) = 0;
};

// The X11 keyboard of $DISPLAY, or keys that are always up without one.
std::unique_ptr<KeyState> open_key_state();
// Whether keys can be read at all: an X11 display opens.
bool key_state_available();

// The X keysym a virtual-key code stands for, or 0 when it has none.
unsigned long keysym_for_virtual_key(std::uint32_t code);

}  // namespace korvan::platform
