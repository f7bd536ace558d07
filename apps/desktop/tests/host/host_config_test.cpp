// The start options a hosted server gets from the host settings.
#include <gtest/gtest.h>

#include "korvan/desktop/host.hpp"

namespace korvan::desktop {
namespace {

// Feeds host settings through host_config and checks the resulting names, addresses and ports. The
// password and the data folder are passed beside the settings and must arrive unchanged.
TEST(HostConfig, SettingsBecomeStartOptions) {
  struct Case {
    const char* name;
    std::string server_name;
    std::vector<std::string> channels;
    std::uint16_t port;
    std::string want_name;
    std::vector<std::string> want_channels;
    std::uint16_t want_web;
  };
  // Names are trimmed and blank channels dropped, and General stands in when none is left. The
  // browser port is the next one up, 33700 giving 33701, except that 65535 has no successor and 0
  // stays 0 so that both ports are chosen freely.
  const Case cases[] = {
      {"blank, empty and padded channels", "  Den  ", {"   ", "", "  Raid night "}, 33700, "Den", {"Raid night"}, 33701},
      {"only blank channels", "Den", {" ", "\t"}, 33800, "Den", {"General"}, 33801},
      {"no channels", "Den", {}, 33800, "Den", {"General"}, 33801},
      {"order kept", "Den", {"B", " A"}, 40000, "Den", {"B", "A"}, 40001},
      {"the top port keeps its browser port", "Den", {"General"}, 65535, "Den", {"General"}, 65535},
      {"port 0 asks any for both", "Den", {"General"}, 0, "Den", {"General"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::HostSettings s;
    s.name = c.server_name;
    s.channels = c.channels;
    s.port = c.port;
    const auto cfg = host_config(s, std::string("pw"), "/srv/k");
    EXPECT_EQ(cfg.name, c.want_name);
    EXPECT_EQ(cfg.channels, c.want_channels);
    EXPECT_EQ(cfg.bind.address().to_string(), "0.0.0.0");
    EXPECT_EQ(cfg.bind.port(), c.port);
    // The web address is optional, so the test has to stop here before the lines below dereference
    // it.
    ASSERT_TRUE(cfg.web);
    EXPECT_EQ(cfg.web->address().to_string(), "0.0.0.0");
    EXPECT_EQ(cfg.web->port(), c.want_web);
    EXPECT_TRUE(cfg.lan);  // 0.0.0.0 is no loopback address
    EXPECT_EQ(cfg.password, std::optional<std::string>("pw"));
    EXPECT_EQ(cfg.data_dir, std::optional<std::filesystem::path>("/srv/k"));
  }
}

}  // namespace
}  // namespace korvan::desktop
