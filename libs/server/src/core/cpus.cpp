/*
 * Counts the CPUs in the affinity mask, giving 1 when it cannot be read.
 */
#include "korvan/server/core/cpus.hpp"

#include <sched.h>

#include <algorithm>

namespace korvan::server {

int usable_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
  return std::max(1, CPU_COUNT(&mask));
}

}  // namespace korvan::server
