// Events taken out of an engine stream however its bytes are cut into pieces, both framings,
// and the event limit at its edge, also when the blank line arrives in a later piece.
#include "korvel/server/engine/event_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::server::engine {
namespace {

struct Outcome {
  std::vector<std::string> events;
  std::optional<std::string> error;
  std::size_t pending = 0;
  bool operator==(const Outcome&) const = default;
};

// Feeds `pieces` one after another, taking out every event after each.
Outcome split(const std::vector<std::string>& pieces, std::size_t limit) {
  EventSplitter splitter(limit);
  Outcome outcome;
  for (const std::string& piece : pieces) {
    splitter.append(piece);
    for (;;) {
      auto event = splitter.next();
      if (!event) {
        outcome.error = event.error().code;
        return outcome;
      }
      if (!*event) break;
      outcome.events.emplace_back(**event);
    }
  }
  outcome.pending = splitter.pending();
  return outcome;
}

TEST(EventSplitter, AnyCutGivesTheSameEvents) {
  const struct {
    std::string stream;
    std::vector<std::string> events;
    std::size_t pending;
  } cases[] = {
      {"data: 1\n\ndata: 2\n\n", {"data: 1", "data: 2"}, 0},
      {"data: 1\r\n\r\ndata: 2\r\n\r\ndata: 3", {"data: 1", "data: 2"}, 7},
      {": note\nevent: x\ndata: {}\n\n\n\n", {": note\nevent: x\ndata: {}", ""}, 0},
      {"\n", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const Outcome whole = split({c.stream}, 64);
    EXPECT_EQ(whole, (Outcome{c.events, std::nullopt, c.pending}));
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut)
      EXPECT_EQ(split({c.stream.substr(0, cut), c.stream.substr(cut)}, 64), whole) << cut;
    std::vector<std::string> bytes;
    for (const char byte : c.stream)
      bytes.emplace_back(1, byte);
    EXPECT_EQ(split(bytes, 64), whole);
  }
}

TEST(EventSplitter, EventLimit) {
  constexpr std::size_t limit = 16;
  const std::string full(limit, 'x');
  const std::string over(limit + 1, 'x');
  const struct {
    std::vector<std::string> pieces;
    Outcome outcome;
  } cases[] = {
      {{full + "\n\n"}, {{full}, std::nullopt, 0}},
      {{full + "\r\n\r\n"}, {{full}, std::nullopt, 0}},
      // The blank line of an event of the limit still on its way.
      {{full + "\n", "\n"}, {{full}, std::nullopt, 0}},
      {{full + "\r\n\r", "\n"}, {{full}, std::nullopt, 0}},
      {{full.substr(1) + "\r\n\r", "\n"}, {{full.substr(1)}, std::nullopt, 0}},
      {{over + "\n\n"}, {{}, "INVALID_ENGINE_STREAM", 0}},
      {{over, "\n\n"}, {{}, "INVALID_ENGINE_STREAM", 0}},
      {{full + "\n\r"}, {{}, "INVALID_ENGINE_STREAM", 0}},
      {{"ab\n\n" + over}, {{"ab"}, "INVALID_ENGINE_STREAM", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    EXPECT_EQ(split(c.pieces, limit), c.outcome);
  }
}

}  // namespace
}  // namespace korvel::server::engine
