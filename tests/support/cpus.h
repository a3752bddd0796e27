// How many threads a parallel test should run: the CPUs this process may
// run on (its affinity mask, which `taskset`, cgroups and CI runners set),
// not the machine's count.
#pragma once

#include <sched.h>

#include <thread>

namespace simtest {

inline unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  const unsigned machine = std::thread::hardware_concurrency();  // the mask could not be read
  return machine > 0 ? machine : 1U;
}

}  // namespace simtest
