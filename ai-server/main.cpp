/*
 * Passes the arguments after the program name to server_main, whose result is the exit status.
 */
#include <string>
#include <vector>

#include "korvel/server/startup/server_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return korvel::server::startup::server_main(arguments);
}
