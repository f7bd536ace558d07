#pragma once
// Another local user of the PC, for tests that run as root: a shell script
// run under another uid, with no groups, as that user would run it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvan::test {

// The script as one word of a shell line.
inline std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `script` with sh as `uid` (and group `uid`) in this environment; its
// exit code, -1 when it could not run.
inline int as_user(unsigned uid, const std::string& script) {
  const std::string id = std::to_string(uid);
  const int rc = std::system(("setpriv --reuid " + id + " --regid " + id + " --clear-groups sh -c " +
                              shell_word(script) + " >/dev/null 2>&1")
                                 .c_str());
  return rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace korvan::test
