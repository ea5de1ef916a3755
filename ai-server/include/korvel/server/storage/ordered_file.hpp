// One record file of the data directory whose contents are taken under the owner's lock and
// written after that lock is released (`OrderedFile`): `stage` numbers the bytes in the order
// they were taken (call it under the lock that orders the record's changes), and `write` puts
// them on disk unless a later staging is there already, so a write that loses a race never
// replaces newer contents. Only one write of the file runs at a time.
//
// Any thread; `write` blocks on the disk and must not be called under the owner's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::server::storage {

class OrderedFile {
 public:
  struct Staged {
    std::uint64_t number = 0;
    base::Result<std::string> text;  // the written form, or the failure to make it
  };

  OrderedFile(std::filesystem::path folder, std::string_view name)
      : folder_(std::move(folder)), name_(name) {}
  OrderedFile(const OrderedFile&) = delete;
  OrderedFile& operator=(const OrderedFile&) = delete;

  // The record's written form, numbered after every earlier staging.
  Staged stage(base::Result<std::string> text);
  // Writes `staged` through the record-file write (its errors) unless a staging
  // numbered after it is stored already; blocks until it, or a later one, is on disk.
  base::Result<void> write(const Staged& staged);

 private:
  const std::filesystem::path folder_;
  const std::string name_;
  std::mutex staging_;
  std::uint64_t staged_ = 0;
  std::mutex writing_;
  std::uint64_t written_ = 0;
};

}  // namespace korvel::server::storage
