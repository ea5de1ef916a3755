// Test utilities of the file and lock tests: scoped umask and working directory, the helper
// program started as a child with its standard output on a pipe, and a look for leftover
// temporaries. Temporary folders and file probes are in korvel/testing/files.hpp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvel/base/unique_fd.hpp"

namespace korvel::platform::testing {

// Sets the process's file-creation mask for a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

// Changes the working directory for a scope.
class CwdScope {
 public:
  explicit CwdScope(const std::filesystem::path& directory);
  ~CwdScope();
  CwdScope(const CwdScope&) = delete;
  CwdScope& operator=(const CwdScope&) = delete;

 private:
  std::filesystem::path previous_;
};

// The test helper program (files_helper) as a child process. Killed and reaped on
// destruction if still running.
class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& arguments);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // One line of standard output without its newline; what is left at end of output.
  std::string read_line();
  std::string read_all();
  // SIGKILL, then reap; returns the wait status.
  int kill_and_wait();
  int wait();
  // For a helper this process traces: the next stop (the helper stays) or its end (then
  // reaped); returns the wait status.
  int wait_change();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  base::UniqueFd output_;
};

// Names in `directory` that begin with ".tmp".
std::vector<std::string> temporaries_in(const std::filesystem::path& directory);

}  // namespace korvel::platform::testing
