#pragma once
// The two questions the desktop program asks the maker's web host by itself:
// whether a newer version exists, and whether a hosted server's ports can be
// reached from the internet. Both block; run them on a worker thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/json.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/net/http.hpp"

namespace korvan::desktop {

inline constexpr std::string_view kUpdateCheckPath = "/wp-json/orvelnet/v1/updates/korvan";
inline constexpr std::string_view kReachPath = "/wp-json/orvelnet/v1/korvan/reach";
inline constexpr auto kSiteTimeout = std::chrono::milliseconds(5000);
inline constexpr std::size_t kSiteLimit = 65536;
inline constexpr std::size_t kCheckNotesChars = 4000;

struct UpdateInfo {
  std::string current;
  std::optional<std::string> latest;
  bool newer = false;
  std::string url;
  std::optional<std::string> error;  // "offline", "answer" or "unlisted"
  std::string notes;
  bool operator==(const UpdateInfo&) const = default;
};

// "Korvan/" and the running version.
std::string site_user_agent();
// One GET on the update host; the body whatever the status, nothing on any
// failure or past kSiteLimit bytes.
std::optional<std::string> site_get(std::string_view user_agent, std::string_view path, const http::Seams& seams = {});

UpdateInfo update_check(const http::Seams& seams = {});
json::Value update_info_json(const UpdateInfo& info);
host::ReachResult reach_test(const std::vector<std::uint16_t>& ports, const http::Seams& seams = {});

// The bodies of the main window's worker threads: each hands over exactly
// one result.
void update_check_worker(const std::function<void(json::Value)>& post);
void reach_worker(const std::vector<std::uint16_t>& ports, const std::function<void(host::ReachResult)>& post);

}  // namespace korvan::desktop
