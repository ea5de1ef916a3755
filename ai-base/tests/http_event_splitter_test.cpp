// The separator rules of the event splitter: the engine's (the first "\n\n" of the pending
// bytes, else the first "\r\n\r\n", so what a piece ends with can decide) on whole streams,
// and the earlier of the two, which gives the same events however the bytes are cut.
#include "korvel/base/http/event_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::base::http {
namespace {

std::vector<std::string> split_at(const std::string& stream, std::size_t cut, EventEnd end) {
  EventSplitter splitter(64, end, Error{"TOO_LONG", 0});
  std::vector<std::string> events;
  for (const auto& piece : {stream.substr(0, cut), stream.substr(cut)}) {
    splitter.append(piece);
    for (;;) {
      auto event = splitter.next();
      if (!event) return {"!" + event.error().code};
      if (!*event) break;
      events.emplace_back(**event);
    }
  }
  return events;
}

TEST(HttpEventSplitter, SeparatorRulesAtEveryCut) {
  using V = std::vector<std::string>;
  struct Case {
    std::string stream;
    V lf_pair_first;
    V earliest;
  };
  const std::vector<Case> cases = {
      {"a\n\nb\r\n\r\n", {"a", "b"}, {"a", "b"}},
      // The CRLF pair begins first: the earlier rule ends the event there.
      {"a\r\n\r\nb\n\n", {"a\r\n\r\nb"}, {"a", "b"}},
      {"a\r\n\r\n\nb\n\n", {"a\r\n\r", "b"}, {"a", "\nb"}},
      {"x\r\n\r\n", {"x"}, {"x"}},
      {std::string(65, 'y') + "\n\n", {"!TOO_LONG"}, {"!TOO_LONG"}},
      {std::string(64, 'y') + "\r\n\r\n", {std::string(64, 'y')}, {std::string(64, 'y')}},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      if (cut == c.stream.size()) {
        EXPECT_EQ(split_at(c.stream, cut, EventEnd::lf_pair_first), c.lf_pair_first);
      }
      EXPECT_EQ(split_at(c.stream, cut, EventEnd::earliest), c.earliest) << cut;
    }
  }
}

}  // namespace
}  // namespace korvel::base::http
