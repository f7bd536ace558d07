#pragma once
// What the public-listing task shares with the administration: the check of
// the listing settings and when an answer of the list counts as a new approval.
#include <optional>
#include <string>
#include <string_view>

#include "korvan/server/records/options.hpp"

namespace korvan::listing {

// The first field that is not acceptable ("mode", "name", "description",
// "contact", "terms", "terms_version", "server_lang"), or none. An empty
// mode and "off" are always acceptable.
std::optional<std::string> validate(const server::records::Listing& listing, std::string_view server_name);

// Fed every answer of the public list; true only when the listing turns
// approved: the first approved answer after start, after another status, or
// after the mode became "open". The approval hook runs exactly then, so a
// password set later during the same approval stays.
class ApprovalGate {
 public:
  bool turned_approved(std::string_view mode, std::string_view status, bool change_pending, bool terms_expired);

 private:
  bool approved_ = false;
};

}  // namespace korvan::listing
