#pragma once
// Outside programs the setup exchange's tests check against: Debian's
// python3 (zipfile, openpyxl), xmllint, unzip and headless LibreOffice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"

namespace korvan::test {

// Standard output of a shell command; the exit status in `status`.
inline std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
  } else if (status) {
    *status = -1;
  }
  return out;
}

inline void write_bytes(const std::filesystem::path& p, ByteSpan bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline bool have_python_module(std::string_view module) {
  int status = -1;
  shell("/usr/bin/python3 -c 'import " + std::string(module) + "' 2>/dev/null", &status);
  return status == 0;
}

inline std::string soffice() {
  for (auto p : {"/usr/bin/soffice", "/usr/bin/libreoffice"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// A tool that is missing skips the test on a developer's machine; CI has
// every one of them (scripts/install-deps) and fails instead.
#define KORVAN_NEED_TOOL(present, what)                                       \
  do {                                                                        \
    if (!(present)) {                                                         \
      const char* ci = std::getenv("CI");                                     \
      if (ci && std::string_view(ci) == "true") FAIL() << what " is missing"; \
      GTEST_SKIP() << what " is missing";                                     \
    }                                                                         \
  } while (0)

}  // namespace korvan::test
