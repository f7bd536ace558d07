#include "korvan/bossroom/events.hpp"

namespace korvan::bossroom {

// No request is carried out yet: the page's calls stay unanswered.
void handle_page_message(const Room&, int, std::string_view) {}

}  // namespace korvan::bossroom
