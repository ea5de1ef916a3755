// Takes the server-sent events of an engine's streamed reply out of its bytes as they arrive.
// An event ends at the first "\n\n" of the pending bytes, or, when there is none, at the
// first "\r\n\r\n"; an event above the limit is "INVALID_ENGINE_STREAM" 503. The splitting
// itself is ai-base's (korvel/base/http/event_splitter.hpp). One owner; not for several
// threads.
#pragma once

#include <cstddef>

#include "korvel/base/http/event_splitter.hpp"

namespace korvel::server::engine {

class EventSplitter : public base::http::EventSplitter {
 public:
  // `limit`: the most bytes of one event, its blank line not counted.
  explicit EventSplitter(std::size_t limit)
      : base::http::EventSplitter(limit, base::http::EventEnd::lf_pair_first,
                                  base::Error{"INVALID_ENGINE_STREAM", 503}) {}
};

}  // namespace korvel::server::engine
