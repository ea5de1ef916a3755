// The stored resource history: its three closed records in both forms, the compact written
// form, and the file form's byte limit.
#include "korvel/server/telemetry/resource_history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::server::state {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::failure_text;
using korvel::testing::golden;
using korvel::testing::read_outcome;
using korvel::testing::run_cases;

// The first half of a refusal text. A case adds the kind, giving for example "structure
// failure/missing field".
const std::string structure = "structure failure/";
const std::string syntax = "syntax failure/";

// A history of one point at 120 whose metrics object is `metrics`.
std::string one_point(const std::string& metrics) {
  // The metrics text is inserted as it is, so a case can pass values that the reader must refuse.
  // The same function builds inputs and expected outputs.
  return R"({"schema_version":1,"points":[{"at":120,"metrics":)" + metrics + "}]}";
}

// One aggregate named "m" with the given five member texts.
std::string aggregate(const std::string& sum, const std::string& samples = "2") {
  // Only sum and samples vary. The other members are already in written form (max is 1.0, not 1),
  // so a difference between input and output comes from the varied ones.
  return one_point(R"({"m":{"sum":)" + sum + R"(,"max":1.0,"samples":)" + samples +
                   R"(,"first_at":125,"last_at":130}})");
}

TEST(ResourceHistoryRead, Cases) {
  // Numbers are held to the range of their field: schema_version 255 is read and 256 is not, and
  // samples stops at 4294967295. Integer fields refuse 1.0, while sum accepts 12 and is written as
  // 12.0. Unlike a repeated record field, a repeated metric name is allowed and the later one
  // wins. Names are sorted by byte, so "B" comes before "a"; points keep the order they were
  // given, equal times included.
  const std::vector<Case> cases = {
      {"empty history", R"({"schema_version":1,"points":[]})",
       R"({"schema_version":1,"points":[]})"},
      {"schema_version alone", R"({"schema_version":1})", structure + "missing field"},
      {"schema_version 255", R"({"schema_version":255,"points":[]})",
       R"({"schema_version":255,"points":[]})"},
      {"schema_version 256", R"({"schema_version":256,"points":[]})",
       structure + "value out of range"},
      {"schema_version -1", R"({"schema_version":-1,"points":[]})",
       structure + "value out of range"},
      {"schema_version 1.0", R"({"schema_version":1.0,"points":[]})", structure + "wrong type"},
      {"schema_version null", R"({"schema_version":null,"points":[]})", structure + "wrong type"},
      {"points null", R"({"schema_version":1,"points":null})", structure + "wrong type"},
      {"point with no metrics", one_point("{}"), one_point("{}")},
      {"point without metrics", R"({"schema_version":1,"points":[{"at":120}]})",
       structure + "missing field"},
      {"sum as integer", aggregate("12"), aggregate("12.0")},
      {"sum negative", aggregate("-0.5"), aggregate("-0.5")},
      {"sum as text", aggregate(R"("12")"), structure + "wrong type"},
      {"sum null", aggregate("null"), structure + "wrong type"},
      {"samples max", aggregate("1.0", "4294967295"), aggregate("1.0", "4294967295")},
      {"samples over", aggregate("1.0", "4294967296"), structure + "value out of range"},
      {"samples 1.0", aggregate("1.0", "1.0"), structure + "wrong type"},
      {"name twice keeps the later",
       one_point(R"({"m":{"sum":1,"max":1,"samples":1,"first_at":1,"last_at":1},)"
                 R"("m":{"sum":2,"max":2,"samples":2,"first_at":2,"last_at":2}})"),
       one_point(R"({"m":{"sum":2.0,"max":2.0,"samples":2,"first_at":2,"last_at":2}})")},
      {"names in byte order",
       one_point(R"({"c":[0,0,1,0,0],"b":[0,0,1,0,0],"a":[0,0,1,0,0],"B":[0,0,1,0,0]})"),
       one_point(R"({"B":{"sum":0.0,"max":0.0,"samples":1,"first_at":0,"last_at":0},)"
                 R"("a":{"sum":0.0,"max":0.0,"samples":1,"first_at":0,"last_at":0},)"
                 R"("b":{"sum":0.0,"max":0.0,"samples":1,"first_at":0,"last_at":0},)"
                 R"("c":{"sum":0.0,"max":0.0,"samples":1,"first_at":0,"last_at":0}})")},
      {"extra key in Stored", R"({"schema_version":1,"points":[],"x":0})",
       structure + "unknown field"},
      {"extra key in Minute", R"({"schema_version":1,"points":[{"at":1,"metrics":{},"x":0}]})",
       structure + "unknown field"},
      {"extra key in Aggregate",
       one_point(R"({"m":{"sum":1,"max":1,"samples":1,"first_at":1,"last_at":1,"x":0}})"),
       structure + "unknown field"},
      {"aggregate as array of five", one_point(R"({"m":[30,20,2,125,130]})"),
       one_point(R"({"m":{"sum":30.0,"max":20.0,"samples":2,"first_at":125,"last_at":130}})")},
      {"aggregate as array of four", one_point(R"({"m":[30,20,2,125]})"),
       structure + "too few elements"},
      {"whole history as arrays", R"([1,[[120,{}],[60,{}]]])",
       R"({"schema_version":1,"points":[{"at":120,"metrics":{}},{"at":60,"metrics":{}}]})"},
      {"falling times kept in order",
       R"({"schema_version":1,"points":[{"at":300,"metrics":{}},{"at":60,"metrics":{}},)"
       R"({"at":60,"metrics":{}}]})",
       R"({"schema_version":1,"points":[{"at":300,"metrics":{}},{"at":60,"metrics":{}},)"
       R"({"at":60,"metrics":{}}]})"},
      {"trailing text", R"({"schema_version":1,"points":[]}])", syntax + "trailing characters"},
  };
  run_cases<telemetry::Stored>(cases);
}

TEST(ResourceHistoryWrite, GoldenCompactFiles) {
  for (const std::string name :
       {"resource_history.compact.json", "resource_history.day.compact.json"}) {
    const std::string compact = golden(name);
    // Stops before the parse, so that an empty golden text is reported under its own name.
    ASSERT_FALSE(compact.empty()) << name;
    const auto stored = json::read_json_bytes<telemetry::Stored>(compact);
    ASSERT_TRUE(stored.has_value()) << name << ": " << json::describe(stored.error());
    // The comparison is byte for byte, so it also holds the writer to the golden file's key order,
    // number forms and lack of white space.
    EXPECT_EQ(json::write_json_compact(*stored), compact) << name;
  }
  const telemetry::Stored stored =
      json::read_json_bytes<telemetry::Stored>(golden("resource_history.compact.json")).value();
  // front() on an empty vector is undefined, so the size has to be settled first.
  ASSERT_EQ(stored.points.size(), 1u);
  const telemetry::Aggregate& cpu = stored.points.front().metrics.at("cpu_percent");
  EXPECT_EQ(cpu.sum, 30.0);
  EXPECT_EQ(cpu.samples, 2u);
  EXPECT_EQ(cpu.last_at, 130u);
}

// The file form reads at most 8388609 bytes, one more than the largest history written.
TEST(ResourceHistoryRead, FileFormLimit) {
  const std::string document = golden("resource_history.compact.json");
  // Pads with spaces before the closing brace, so the text stays valid and is exactly `size`
  // bytes: (n - 1) + (size - n) + 1. `size` must not be below the document's own length n, or the
  // unsigned subtraction would wrap.
  auto sized = [&](std::size_t size) {
    return document.substr(0, document.size() - 1) + std::string(size - document.size(), ' ') + "}";
  };
  struct LimitCase {
    std::string name;
    std::string content;
    bool read;
    off_t offset_after;
  };
  // With 8388609 bytes read at most, the first text fits whole. In the second, the closing brace
  // is the last byte read, so the "]" after it is not seen and the text passes. In the third, the
  // brace is byte 8388610, so the reader gets an object that never closes.
  const std::vector<LimitCase> cases = {
      {"largest written file", sized(8388608), true, 8388608},
      {"ends on the limit's last byte, more after it", sized(8388609) + "]", true, 8388609},
      {"ends one byte after the limit", sized(8388610), false, 8388609},
  };
  for (const auto& c : cases) {
    // mkstemp writes the chosen name into this array, so it has to be writable and start from the
    // template again for each case.
    char pattern[] = "/tmp/korvel-history-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()),
              static_cast<ssize_t>(c.content.size()));
    // The write left the offset at the end of the file, and the reader starts from wherever the
    // offset is.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // The reader takes ownership of `fd`, so the test keeps a duplicate. Both descriptors share
    // one file offset, which lets the test see how far the reader got.
    const base::UniqueFd watch(::dup(fd));
    const auto read = telemetry::read_resource_history_json(base::UniqueFd(fd));
    EXPECT_EQ(read.has_value(), c.read) << c.name;
    if (read) {
      // The padding leaves no trace in the record, so its compact form is the unpadded document
      // again.
      EXPECT_EQ(json::write_json_compact(*read), document) << c.name;
    } else {
      // Exceeding the limit has no error kind of its own: the text is cut there and fails like any
      // other that ends too early.
      EXPECT_EQ(read.error().kind, json::FailureKind::end_of_input) << c.name;
    }
    // Checks the number of bytes taken from the file. In the last two cases it is 8388609,
    // although the file holds one byte more.
    EXPECT_EQ(::lseek(watch.get(), 0, SEEK_CUR), c.offset_after) << c.name;
    std::remove(pattern);
  }
}

}  // namespace
}  // namespace korvel::server::state
