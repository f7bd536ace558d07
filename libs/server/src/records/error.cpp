/*
 * Builds the server's error values and turns them into messages. The named makers go through of(),
 * which sets a kind and a detail, or at(), which sets a kind and a path, and then add what is
 * special to them. Which members mean something thus depends on kind, and text() has to read the
 * ones the maker filled in.
 */
#include "korvan/server/records/error.hpp"

#include <cstring>

namespace korvan::server {

Error Error::record(json::Error e) {
  Error out = of(Kind::record);
  out.json = std::move(e);
  return out;
}

Error Error::damaged(std::filesystem::path p, json::Error e) {
  Error out = at(Kind::damaged, std::move(p));
  out.json = std::move(e);
  return out;
}

Error Error::file(std::filesystem::path p, int err) {
  Error out = at(Kind::file, std::move(p));
  out.err = err;
  return out;
}

Error Error::file(std::filesystem::path p, std::string why) {
  Error out = at(Kind::file, std::move(p));
  out.detail = std::move(why);
  return out;
}

Error Error::file(std::string text) { return of(Kind::file, std::move(text)); }
Error Error::database(std::string text) { return of(Kind::database, std::move(text)); }
Error Error::refused(std::string reason) { return of(Kind::refused, std::move(reason)); }

Error Error::of(Kind k, std::string detail) {
  Error out;
  out.kind = k;
  out.detail = std::move(detail);
  return out;
}

Error Error::at(Kind k, std::filesystem::path p) {
  Error out;
  out.kind = k;
  out.path = std::move(p);
  return out;
}

std::string Error::text() const {
  switch (kind) {
    case Kind::record:
      return json.text();
    case Kind::damaged:
      // The reason is added only if there is a parse message; otherwise the text ends after "is
      // damaged".
      return path.string() + " is damaged" + (json.message.empty() ? "" : ": " + json.text());
    case Kind::file:
      if (path.empty()) return detail;
      // A written reason wins over the error number. With path "a.db", no detail and err set to
      // ENOENT, Linux gives "a.db: No such file or directory".
      return path.string() + ": " + (detail.empty() ? std::string(std::strerror(err)) : detail);
    case Kind::unknown_right:
      return "unknown right: " + detail;
    case Kind::seat_taken:
      return "seat_taken";
    case Kind::server_key_damaged:
      return "server key damaged";
    case Kind::ai_identity_damaged:
      return "AI identity damaged";
    case Kind::no_admin_key:
      return "no server key in " + path.string();
    case Kind::no_access:
      return "no access to " + path.string() + ": run as root";
    case Kind::folder_in_use:
      return "another server is already running with the data folder " + path.string();
    case Kind::bad_lan_port:
      return "KORVAN_LAN_PORT must be a port number 0-65535: " + detail;
    // These kinds are listed instead of using default, so that compilers can warn when a new kind
    // is not handled. Their message is the detail alone, which is empty if the maker gave none.
    case Kind::database:
    case Kind::refused:
    case Kind::key_store:
    case Kind::hash:
    case Kind::bind:
    case Kind::port_in_use:
    case Kind::certificate:
    case Kind::list_service:
    case Kind::admin_api:
    case Kind::no_server:
      break;
  }
  return detail;
}

}  // namespace korvan::server
