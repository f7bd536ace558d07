#pragma once
// The one error of the server library. Callers decide by `kind`; `text()` is
// what gets logged or shown, in the system's exact words.
#include <cstdint>
#include <filesystem>
#include <string>

#include "korvan/base/json.hpp"

namespace korvan::server {

struct Error {
  enum class Kind : std::uint8_t {
    record,              // a JSON record that does not read: `json`
    damaged,             // the file at `path` does not read: `json` when it is JSON
    file,                // a file or folder operation failed: on `path`, with `err` (errno) or `detail`
    database,            // server.db: SQLite's text, or a column of the wrong kind, in `detail`
    refused,             // a value a store's rules refuse; `detail` is the reason shown
    unknown_right,       // `detail` is the name that is no right
    seat_taken,          // the seat is held by someone connected
    key_store,           // the key store failed: its text in `detail`
    server_key_damaged,  // the stored server identity is not 32 bytes
    ai_identity_damaged, // the AI's stored master seed is not 32 bytes
    no_admin_key,        // no admin.key in the folder `path`
    no_access,           // admin.key at `path` may not be read by this user
    hash,                // password hashing failed: Argon2's text in `detail`
    bind,                // the QUIC endpoint could not be opened: `detail`
    port_in_use,         // the endpoint's UDP port is taken: the bind error's text in `detail`
    folder_in_use,       // another server holds the data folder `path`
    bad_lan_port,        // KORVAN_LAN_PORT does not read as a port: the reader's text in `detail`
    certificate,         // a browser certificate or the browser endpoint failed: the transport's text in `detail`
    list_service,        // a request to the list service or the relay broker failed: its text in `detail`
    admin_api,           // an admin command did not reach the server or got no answer: the text for a person in `detail`
    no_server,           // nothing listens on the admin API's port: the text for a person in `detail`
  };

  Kind kind = Kind::refused;
  std::string detail;
  std::filesystem::path path;
  int err = 0;
  json::Error json;

  static Error record(json::Error e);
  static Error damaged(std::filesystem::path p, json::Error e = {});
  static Error file(std::filesystem::path p, int err);
  static Error file(std::filesystem::path p, std::string why);
  // A failure the file helpers describe whole (path included).
  static Error file(std::string text);
  static Error database(std::string text);
  static Error refused(std::string reason);
  static Error of(Kind k, std::string detail = {});
  static Error at(Kind k, std::filesystem::path p);

  std::string text() const;
};

}  // namespace korvan::server
