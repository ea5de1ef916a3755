// The helper that the hardware and interface tests run where the test process itself cannot
// look: inside a private mount namespace whose /usr/bin holds the nvidia-smi stand-in, or
// inside a network namespace the test made. It prints what the platform functions report.
//
//   hardware_probe interfaces            one line per interface address
//   hardware_probe nvidia-query          "OUTPUT" and the text, or "NOTHING"
//   hardware_probe nvidia-free           one "address bytes" line per GPU, then "END"
//   hardware_probe nvidia-hang           runs the query on a hand-moved clock against a tool
//                                        that never ends and reports each step
//   hardware_probe snapshot TREE         the snapshot of a fixture tree, pretty JSON
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hardware_fixture.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/json.hpp"
#include "korvel/platform/hardware/nvidia_smi.hpp"
#include "korvel/platform/hardware/snapshot.hpp"
#include "korvel/platform/network_interfaces.hpp"
#include "korvel/testing/helper_program.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::testing::say;
using namespace std::chrono_literals;

// The children of this process, zombies included: the pids listed by every thread.
std::string children() {
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pids((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    all += pids;
  }
  while (!all.empty() && all.back() == ' ')
    all.pop_back();
  return all;
}

int interfaces() {
  auto listed = korvel::platform::list_network_interfaces();
  if (!listed) return 2;
  for (const auto& entry : *listed) {
    std::ostringstream line;
    line << entry.name << ' ' << (entry.index ? std::to_string(*entry.index) : "-") << ' '
         << entry.address.ip.to_string() << '/' << int(entry.address.prefix_length) << ' '
         << entry.address.netmask.to_string() << ' '
         << (entry.address.broadcast ? entry.address.broadcast->to_string() : "-") << ' '
         << (entry.status == korvel::platform::InterfaceStatus::up ? "up" : "unknown");
    say(line.str());
  }
  return 0;
}

int nvidia_query() {
  auto output = korvel::platform::query_nvidia_smi();
  if (!output) {
    say("NOTHING");
  } else {
    say("OUTPUT");
    std::fputs(output->c_str(), stdout);
  }
  say("CHILDREN " + children());
  return 0;
}

int nvidia_free() {
  for (const auto& [address, bytes] : korvel::platform::nvidia_free_memory_by_pci())
    say(address + " " + std::to_string(bytes));
  say("END");
  return 0;
}

// The tool never ends: it must still run just before the limit and be gone, reaped, at it.
int nvidia_hang() {
  korvel::base::ManualClock clock;
  std::optional<std::string> output = std::string("not returned");
  std::thread query([&] { output = korvel::platform::query_nvidia_smi(clock); });
  // The query sleeps on the clock once the tool runs.
  if (!clock.wait_for_sleepers(1)) say("NEVER_WAITED");
  say("RUNNING " + children());
  clock.advance(1999ms);
  say("BEFORE_LIMIT " + children());
  clock.advance(1ms);
  query.join();
  say(output ? "RETURNED " + *output : "RETURNED NOTHING");
  say("AFTER " + children());
  return 0;
}

int snapshot(const fs::path& tree) {
  korvel::base::ManualClock clock(korvel::platform::testing::fixture_wall_time);
  korvel::platform::HardwareInventory inventory(korvel::platform::testing::sources_of(tree), clock);
  std::fputs(korvel::base::json::write_json_pretty(inventory.snapshot()).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "interfaces") return interfaces();
  if (command == "nvidia-query") return nvidia_query();
  if (command == "nvidia-free") return nvidia_free();
  if (command == "nvidia-hang") return nvidia_hang();
  if (command == "snapshot" && argc == 3) return snapshot(argv[2]);
  std::fputs(
      "usage: hardware_probe interfaces|nvidia-query|nvidia-free|nvidia-hang|snapshot TREE\n",
      stderr);
  return 2;
}
