// The whole run of the server program: reads the command line, then prints the version or
// the usage, runs the firewall command, switches HTTPS off, or prepares the data directory,
// builds the application state, folds the options into the stored settings and serves.
// Every failure is one code line on standard error and exit status 1. Called once, from
// the program's main thread.
#pragma once

#include <span>
#include <string>

namespace korvel::server::startup {

// The process exit status.
int server_main(std::span<const std::string> arguments);

}  // namespace korvel::server::startup
