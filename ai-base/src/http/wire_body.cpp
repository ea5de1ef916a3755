#include "wire_body.hpp"

#include <algorithm>
#include <exception>

namespace korvel::base::http::detail::http1 {

BodyBuffer::~BodyBuffer() {
  // Freed before its charge is given back, which may start a trim of the heap.
  std::string().swap(text_);
  memory_.release(peer_, charged_);
}

Result<void> BodyBuffer::grow(std::uint64_t needed) {
  std::uint64_t next = std::max<std::uint64_t>({capacity_ * 2, needed, kFirstBuffer});
  if (length_ && next > *length_ / 4) next = *length_;
  next = std::min(next, most_);
  if (!memory_.try_acquire(peer_, next)) return fail("SERVER_BUSY", 503);
  try {
    std::string bigger;
    bigger.reserve(static_cast<std::size_t>(next));
    bigger.append(text_.data(), used_);
    bigger.resize(static_cast<std::size_t>(next));
    text_.swap(bigger);
  } catch (const std::exception&) {
    memory_.release(peer_, next);
    return fail("SERVER_BUSY", 503);
  }
  // The smaller buffer is gone.
  memory_.release(peer_, capacity_);
  charged_ = next;
  capacity_ = next;
  return {};
}

}  // namespace korvel::base::http::detail::http1
