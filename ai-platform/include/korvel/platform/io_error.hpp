// The error of the platform library's operations: an operating-system error number, or
// one of a few kinds with a fixed text. Callers map it to a system code of their own; the
// record writers only tell a full disk (`storage_full()`) from every other failure, so an
// error always keeps the number of the call that failed. Plain value.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace korvel::platform {

enum class IoErrorKind {
  os,             // `number` holds the errno of the failing call
  invalid_input,  // a path or argument the system cannot take (e.g. a NUL byte)
  write_zero,     // a write accepted no bytes
  other,          // a fixed text: "Invalid storage path", "Invalid executable", ...
};

struct IoError {
  IoErrorKind kind = IoErrorKind::os;
  int number = 0;              // errno, for kind os
  std::string_view text = {};  // fixed text, for the other kinds

  static IoError from_errno(int number) { return {IoErrorKind::os, number, {}}; }
  static IoError last() { return from_errno(errno); }
  static IoError fixed(IoErrorKind kind, std::string_view text) { return {kind, 0, text}; }

  bool storage_full() const { return kind == IoErrorKind::os && (number == ENOSPC); }
  // For logs: strerror text or the fixed text; never holds a path or other input.
  std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline constexpr std::string_view kInvalidStoragePath = "Invalid storage path";
inline constexpr std::string_view kInvalidExecutable = "Invalid executable";
inline constexpr std::string_view kProcessMissing = "Process missing";

}  // namespace korvel::platform
