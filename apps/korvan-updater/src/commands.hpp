#pragma once
// The command line of korvan-updater: one command chosen by fixed words at
// fixed places, its result alone on standard output, its failure on
// standard error with exit code 1.
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::updater {

inline constexpr std::string_view kUsage =
    "usage: korvan-updater run | install | remove | request [--force] | status | keygen | sign <deb> <version> | "
    "verify <deb> <version>";
inline constexpr std::string_view kNoKey = "no release key on this PC (korvan-updater keygen)";
inline constexpr std::string_view kDamagedKey = "release key damaged";
inline constexpr std::string_view kBadName = "bad file name";
inline constexpr std::string_view kMismatch = "signature does not match the release key";
// A build without a release key refuses every command that would lead to an installation.
inline constexpr std::string_view kNoBuildKey = "this build carries no release key: it cannot install updates";
inline constexpr std::string_view kReleaseKeyEntry = "release-signing";

// "korvan/release" in the user's data folder.
std::filesystem::path release_key_dir();

// The commands that print one result.
expected<std::string, std::string> keygen();
expected<std::string, std::string> sign(std::string_view package, std::string_view version);
// Under `key`, or the build's release public key without one.
expected<std::string, std::string> verify(std::string_view package, std::string_view version,
                                          const identity::PublicKey* key = nullptr);
std::string status_line();

// Runs the command of `args` (the words after the program's name); the exit code.
int updater_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace korvan::updater
