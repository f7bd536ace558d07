#pragma once
// Releases: the feed's answer checked into a Release, the version order, the
// installer's address on the update host, and the release signature (Ed25519
// under "korvan-update-v1" over version, name and hash).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/base/version.hpp"

namespace korvan::update {

inline constexpr std::string_view kRunningVersion = kBuildVersion;
inline constexpr std::string_view kFeedPath = "/wp-json/orvelnet/v1/updates/korvan";
inline constexpr std::string_view kDownloadPath = "/downloads/korvan/";
inline constexpr std::size_t kFeedLimit = 1048576;
inline constexpr std::size_t kSignatureLimit = 4096;
inline constexpr std::uint64_t kInstallerLimit = 209715200;
inline constexpr std::size_t kNotesChars = 2000;
// The installer is a Debian package; the feed's member keeps the name "msi".
inline constexpr std::string_view kInstallerEnding = ".deb";

// The build's update host, or KORVAN_UPDATE_HOST (host or host:port) when set.
std::string update_host();
// "Korvan-updater/" and the running version.
std::string user_agent();
// The build's release public key as 44 Base64 characters, empty in a build
// without one. A build with its tests takes KORVAN_TEST_RELEASE_KEY in its
// place when that is set.
std::string_view release_public_key_text();
// That key decoded; nothing when there is none (the updater then installs nothing).
std::optional<identity::PublicKey> release_public_key();

struct Version {
  struct Pre {
    std::string label;  // lower-case ASCII letters
    std::uint32_t number = 0;
    bool operator==(const Pre&) const = default;
  };
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::optional<Pre> pre;

  // At most 32 bytes: three numbers of 1 to 9 digits, then optionally "-",
  // a label and ".", a number.
  static std::optional<Version> parse(std::string_view text);
  // A release is newer than any of its pre-releases.
  std::strong_ordering operator<=>(const Version& o) const;
  bool operator==(const Version& o) const { return (*this <=> o) == std::strong_ordering::equal; }
};

// True only when both parse and `feed` is strictly newer than `running`.
bool is_newer(std::string_view feed, std::string_view running);
// The names the programs' side of updates knows them by.
inline std::optional<Version> parse_version(std::string_view text) { return Version::parse(text); }
inline bool version_newer(std::string_view a, std::string_view b) { return is_newer(a, b); }

struct Release {
  std::string version;
  std::string name;    // 4 to 100 bytes, ends in ".deb"
  std::string sha256;  // 64 lower-case hex digits
  std::string url_path;
  std::string notes;   // at most 2000 characters, no control characters but the line feed
  std::uint64_t size = 0;
  bool operator==(const Release&) const = default;
};

// A feed answer checked; nothing when any rule fails. `host` is the update
// host that the installer's address must name.
std::optional<Release> parse_feed(ByteSpan body, std::string_view host);
std::optional<Release> parse_feed(ByteSpan body);

// The path of an installer address on `host` ("https://", exactly that host
// or "www." and it, then "/" and printable ASCII without a backslash).
std::optional<std::string> release_url_path(std::string_view url, std::string_view host);
std::optional<std::string> release_url_path(std::string_view url);

// version LF name LF lower-case sha256.
std::string release_message(std::string_view version, std::string_view name, std::string_view sha256);
// The 88-character Base64 text of the release's signature.
std::string sign_release(const identity::Identity& key, std::string_view version, std::string_view name,
                         std::string_view sha256);
// Whether the signature file's bytes (Base64, white space around it allowed)
// carry a valid signature of the release's version, name and hash.
bool verify_release_with(const identity::PublicKey& key, const Release& release, ByteSpan signature_file);
// The same under the build's release public key; false for every release
// when that key does not decode.
bool verify_release(const Release& release, ByteSpan signature_file);

}  // namespace korvan::update
