#pragma once
// A logged-in end-to-end session without a server behind it, for tests and
// fuzz targets that start after the login. A step the session refuses throws.
#include <cstdint>

#include "korvan/crypto/e2e/session.hpp"

namespace korvan::e2e::testing {

struct LoggedIn {
  identity::PublicKey server_key;
  Session session;
};

// Session `id` answered with ServerHello and AuthResult; both queues drained.
LoggedIn logged_in(std::uint32_t id, SessionConfig config = {"Ann", "test", "1", {}, {}});

// The session stands alone in `channel` and holds that channel's group: it
// created the group and the server echoed its upload. Both queues drained.
void secure_alone(LoggedIn& s, std::uint32_t channel);

}  // namespace korvan::e2e::testing
