#pragma once
// The fault hook: an unrecoverable fault on any thread leaves one exit line in
// the desktop log before it takes its usual course.
#include <source_location>
#include <string_view>

namespace korvan::desktop {

// Installs the terminate handler and the fatal-signal handlers, keeping those
// installed before so that the fault goes on to them.
void install_fault_hook();

// A check that failed beyond recovery: its location is the one the log names.
[[noreturn]] void fatal(std::string_view what, std::source_location where = std::source_location::current());

}  // namespace korvan::desktop
