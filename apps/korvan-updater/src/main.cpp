// korvan-updater: keeps the installed programs up to date from signed packages.
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = korvan::updater::updater_main(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
