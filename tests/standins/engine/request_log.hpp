// The stand-in's record of what it was given, for tests to read back: one compact JSON
// object per line, appended with one write each so that several stand-in processes (an
// engine and a device listing) may share the file. Every entry carries "pid".
//
//   {"pid":N,"argv":[...]}                                     at start
//   {"pid":N,"grandchild":M}                                   the grandchild it started
//   {"pid":N,"method":"POST","path":"/tokenize","auth":A,"body":{...}}   each request; A is
//       "bearer" (the key), "wrong" (another value) or "missing"; "body" holds the parsed
//       JSON body, or "body_text" the raw body when it is not JSON; absent when empty
//   {"pid":N,"exit":C,"reason":"..."}                          a deliberate exit
//
// One owner; not thread-safe.
#pragma once

#include <optional>
#include <string>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::standin {

class RequestLog {
 public:
  // No file: entries are dropped.
  explicit RequestLog(const std::optional<std::string>& path);

  // Adds "pid" in front of the members of `entry`.
  void write(const base::json::JsonValue& entry) const;

 private:
  base::UniqueFd fd_;
};

}  // namespace korvel::standin
