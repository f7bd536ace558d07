#include "korvan/platform/keys.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace korvan::platform {
namespace {

TEST(Keys, VirtualKeyCodesMapToKeysyms) {
  struct Case {
    std::uint32_t vk;
    unsigned long sym;
  } const cases[] = {
      {'A', XK_a},         {'Z', XK_z},          {'0', XK_0},       {'9', XK_9},          {0x70, XK_F1},
      {0x87, XK_F24},      {0x60, XK_KP_0},      {0x20, XK_space},  {0x0D, XK_Return},    {0xA1, XK_Shift_R},
      {0xA3, XK_Control_R}, {0x11, XK_Control_L}, {0xC0, XK_grave}, {0xDE, XK_apostrophe}, {0x25, XK_Left},
      {0, 0},              {0x07, 0},            {0xFF, 0},         {0x3A, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(keysym_for_virtual_key(c.vk), c.sym) << std::hex << c.vk;
}

TEST(Keys, WithoutADisplayEveryKeyIsUp) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  auto keys = open_key_state();
  for (std::uint32_t code = 0; code < 300; ++code) ASSERT_FALSE(keys->pressed(code)) << code;
  if (old) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace korvan::platform
