#include "korvan/client/error.hpp"

namespace korvan::client {

std::string Error::text() const {
  switch (kind) {
    case Kind::Io: return file.text();
    case Kind::KeyStore:
    case Kind::Message: return detail;
    case Kind::Unreadable: {
      std::string t = file.text() + "; nothing new is remembered in it";
      if (!kept.empty()) t += " (the file was kept as " + kept + ")";
      return t;
    }
  }
  return detail;
}

}  // namespace korvan::client
