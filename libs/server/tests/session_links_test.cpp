/*
 * Compares the links built from a server's addresses with texts written out in full. Native links
 * carry the key and the native port, browser links carry the browser parameters and the browser
 * port, and both kinds are tried with and without a public host. The helper web() supplies the
 * fixed part of a browser link, and the tests append what varies.
 */
#include <gtest/gtest.h>

#include "korvan/net/server_list.hpp"
#include "korvan/server/session/links.hpp"

namespace korvan::links {
namespace {

const std::string kKey(43, 'K');

// The fill bytes bring out the characters in which Base64url differs from plain Base64: three
// bytes 0xfb give "-_v7", three 0x3e give "Pj4-".
BrowserParams browser(std::string rtc) {
  BrowserParams b;
  b.web.signature.fill(0xfb);
  b.web.hash.fill(0xff);
  b.web.not_after = 1700000000;
  b.identity_key.fill(0x3e);
  b.rtc_params = std::move(rtc);
  return b;
}

// The Base64url texts of the bytes above, worked out independently. Every
// link starts with the browser client on the maker's host, path "/".
std::string web(std::string_view address) {
  return std::string(weblink::kBrowserClientUrl) + "#a=" + std::string(address) +
         "&k=Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4"
         "&h=__________________________________________8"
         "&t=1700000000"
         "&s=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-w";
}

// The wanted texts after the code are the LAN browser, LAN native, public browser and public
// native links. Without a LAN address the native link falls back to 127.0.0.1. Empty rtc_params
// put the native port last, as "&q=4000"; otherwise they go in unchanged before the invite.
TEST(InviteLinks, Table) {
  struct Case {
    const char* what;
    ServerAddresses a;
    InviteLinks want;
  } cases[] = {
      {"no LAN, no host, no browser",
       {kKey, std::nullopt, std::nullopt, 33701, std::nullopt, 0},
       {"code", "", "korvan://127.0.0.1:33701/?k=" + kKey + "&i=code", "", ""}},
      {"IPv6 LAN and a public host",
       {kKey, "play.example.org", "fe80::1", 4000, std::nullopt, 0},
       {"code", "", "korvan://[fe80::1]:4000/?k=" + kKey + "&i=code", "",
        "korvan://play.example.org:4000/?k=" + kKey + "&i=code"}},
      {"browser without WebRTC",
       {kKey, std::nullopt, "fe80::1", 4000, browser(""), 443},
       {"code", web("[fe80::1]:443") + "&i=code&q=4000", "korvan://[fe80::1]:4000/?k=" + kKey + "&i=code", "", ""}},
      {"browser with WebRTC",
       {kKey, "1.2.3.4", "10.0.0.2", 4000, browser("&q=5000&r=H&rt=9&rs=S"), 443},
       {"code", web("10.0.0.2:443") + "&q=5000&r=H&rt=9&rs=S&i=code",
        "korvan://10.0.0.2:4000/?k=" + kKey + "&i=code", web("1.2.3.4:443") + "&q=5000&r=H&rt=9&rs=S&i=code",
        "korvan://1.2.3.4:4000/?k=" + kKey + "&i=code"}},
  };
  for (auto& c : cases) EXPECT_EQ(invite_links(c.a, "code"), c.want) << c.what;
}

TEST(DirectLink, NeedsAPublicHostAndCarriesNoInvite) {
  ServerAddresses a{kKey, std::nullopt, "10.0.0.2", 4000, browser(""), 443};
  // The LAN address is known here but does not take the place of the missing host.
  EXPECT_EQ(direct_link(a, false), std::nullopt);
  a.host = "::1";
  EXPECT_EQ(direct_link(a, false), "korvan://[::1]:4000/?k=" + kKey);
  EXPECT_EQ(direct_link(a, true), web("[::1]:443") + "&q=4000");
  a.browser->rtc_params = "&q=5000&r=H&rt=9&rs=S";
  EXPECT_EQ(direct_link(a, true), web("[::1]:443") + "&q=5000&r=H&rt=9&rs=S");
  a.browser.reset();
  // A browser link that cannot be made gives nothing, not the native link.
  EXPECT_EQ(direct_link(a, true), std::nullopt);
}

}  // namespace
}  // namespace korvan::links
