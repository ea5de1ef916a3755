/*
 * Hands the arguments after the program name to `run_updater` and returns its status.
 */
#include <string_view>
#include <vector>

#include "modes.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return korvel::updater::run_updater(arguments);
}
