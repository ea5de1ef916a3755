// A folder path that a thread keeps swapping between a real folder and a symbolic link to
// another folder, for tests of code that must not follow a link swapped in after its checks.
// Header-only. The swapping starts with the object and ends with it; the object belongs to
// the test that made it.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

namespace korvel::testing {

class LinkSwap {
 public:
  // `at` (missing) becomes a real folder, and a sibling of it a link to `target`; the two
  // trade places over and over, each exchange one atomic rename.
  LinkSwap(const std::filesystem::path& at, const std::filesystem::path& target)
      : at_(at), other_(at.string() + ".link") {
    std::filesystem::create_directory(at_);
    std::filesystem::create_directory_symlink(target, other_);
    swapper_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, at_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) != 0)
          failed_.store(errno);
        swaps_.fetch_add(1);
      }
    });
  }
  ~LinkSwap() {
    stop_.store(true);
    swapper_.join();
  }
  LinkSwap(const LinkSwap&) = delete;
  LinkSwap& operator=(const LinkSwap&) = delete;

  // Exchanges so far, and the errno of a failed one (0 when none failed).
  long swaps() const { return swaps_.load(); }
  int failed() const { return failed_.load(); }

 private:
  std::filesystem::path at_;
  std::filesystem::path other_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::atomic<int> failed_{0};
  std::thread swapper_;
};

}  // namespace korvel::testing
