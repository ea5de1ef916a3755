// A parent for the death-signal tests: `spawning_helper SIGNAL PROGRAM [ARGUMENT...]` starts
// PROGRAM through the child-process layer with SIGNAL as its death signal (0: none), prints
// "child=PID" and waits to be killed, its child still running.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/platform/child_process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  boost::asio::io_context io;
  korvel::platform::SpawnOptions options;
  options.death_signal = std::atoi(argv[1]);
  options.program = argv[2];
  options.arguments = std::vector<std::string>(argv + 3, argv + argc);
  auto child = korvel::platform::spawn_process(io.get_executor(), options);
  if (!child) return 2;
  std::printf("child=%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;)
    ::pause();
}
