/*
 * Keeps an older text from replacing a newer one when writes finish out of order. After stages 1
 * and 2, writing 2 first turns the write of 1 into a successful no-op.
 */
#include "korvel/server/storage/ordered_file.hpp"

#include <utility>

#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::storage {

OrderedFile::Staged OrderedFile::stage(base::Result<std::string> text) {
  std::lock_guard lock(staging_);
  return Staged{++staged_, std::move(text)};
}

base::Result<void> OrderedFile::write(const Staged& staged) {
  std::lock_guard lock(writing_);
  if (staged.number <= written_) return {};
  KORVEL_TRY(write_record_bytes(folder_, name_, staged.text));
  // Advanced only after success, so a failed write can be tried again with the same staged text.
  written_ = staged.number;
  return {};
}

}  // namespace korvel::server::storage
