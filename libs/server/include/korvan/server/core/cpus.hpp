#pragma once
// How many CPUs the calling thread may run on: its affinity mask (taskset,
// systemd's CPUAffinity), not the machine's count. A runtime with more
// threads than that only wakes and switches between them.
namespace korvan::server {

int usable_cpus();

}  // namespace korvan::server
