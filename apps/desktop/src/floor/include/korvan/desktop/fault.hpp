#pragma once
// The fault hook: an unrecoverable fault on any thread leaves one exit line in
// the desktop log before it takes its usual course.
#include <string_view>

namespace korvan::desktop {

// Installs the terminate handler and the fatal-signal handlers, keeping those
// installed before so that the fault goes on to them.
void install_fault_hook();

// A check that failed beyond recovery: its location is the one the log names.
// (The builtins, as std::source_location needs one that clang 14 lacks.)
[[noreturn]] void fatal(std::string_view what, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

}  // namespace korvan::desktop
