#pragma once
// The written forms every writer test compares against, shared with the
// check that Python's json module reads each of them to the same structure.
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "korvan/bridge/events.hpp"
#include "korvan/bridge/records.hpp"

namespace korvan::bridge::test {

struct Golden {
  std::string name;
  std::string written;   // what the writer gave
  std::string expected;  // what it must give
};

std::vector<Golden> event_goldens();
std::vector<Golden> record_goldens();

}  // namespace korvan::bridge::test
