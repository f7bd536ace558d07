// The WebSession frame benchmark in WebAssembly, for bench-websession:
// prints "frame_us" and the median microseconds per frame.
#include <cstdio>
#include <cstdlib>

#include "websession_frame.hpp"

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string problem;
  const double us = korvan::webbench::frame_us(frames, rounds, &problem);
  if (!problem.empty()) {
    std::printf("problem %s\n", problem.c_str());
    return 1;
  }
  std::printf("frame_us %.3f\n", us);
  return 0;
}
