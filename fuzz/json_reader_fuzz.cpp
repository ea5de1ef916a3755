// Fuzz target over the strict JSON reader: the any-value reader, the capability policy, the
// settings record and a record using every field type. Beyond "no crash", every accepted
// input must write and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "korvel/server/jobs/enums.hpp"

namespace fuzz {

struct Inner {
  std::int64_t i = 0;
  std::optional<std::string> s;
};

// Mixes the shapes a record field can take: plain values, a list of pairs, a map of records, a
// free JSON value, an enum and optionals.
struct Everything {
  std::string text;
  std::uint8_t small = 0;
  double real = 0.0;
  std::vector<std::pair<std::uint32_t, bool>> pairs;
  std::map<std::string, Inner> inner;
  std::optional<korvel::base::json::JsonValue> any;
  korvel::server::jobs::JobStatus status = korvel::server::jobs::JobStatus::queued;
  std::optional<std::uint16_t> tail;
};

}  // namespace fuzz

// Refuses unknown keys while the outer record skips them, so one document can exercise both
// policies.
template <>
struct korvel::base::json::Record<fuzz::Inner> {
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("i", &fuzz::Inner::i),
                                                 optional("s", &fuzz::Inner::s, omit_when_absent));
};

template <>
struct korvel::base::json::Record<fuzz::Everything> {
  using E = fuzz::Everything;
  // Skipped keys are lost on writing, so everything() compares one writing with the next and not
  // with the input text.
  static constexpr Unknown unknown = Unknown::skip;
  // The default given for small is 7 while its member initialiser is 0, which keeps the two
  // sources of a value distinct.
  static constexpr auto fields =
      std::make_tuple(required("text", &E::text), defaulted("small", &E::small, std::uint8_t{7}),
                      required("real", &E::real), defaulted("pairs", &E::pairs),
                      defaulted("inner", &E::inner), optional("any", &E::any),
                      required("status", &E::status), optional_defaulted("tail", &E::tail));
};

namespace {

namespace json = korvel::base::json;

void check(bool condition) {
  if (!condition) std::abort();
}

void any_value(std::string_view text) {
  const auto value = json::read_json_bytes<json::JsonValue>(text);
  // Refused input still goes through describe, so that building the error message is exercised
  // too.
  if (!value) {
    (void)json::describe(value.error());
    return;
  }
  const std::string compact = json::write_json_compact(*value);
  const auto again = json::read_json_bytes<json::JsonValue>(compact);
  // The input text is not compared, as its spacing may differ. What must hold is that the value
  // survives and that writing it again gives the same bytes.
  check(again && json::json_equal(*value, *again) && json::write_json_compact(*again) == compact);
  const auto pretty = json::read_json_bytes<json::JsonValue>(json::write_json_pretty(*value));
  check(pretty && json::json_equal(*value, *pretty));
  // Reads from the value tree instead of from text, so the reader's other entry point must agree
  // as well.
  const auto copied = json::read_json_value<json::JsonValue>(*value);
  check(copied && json::json_equal(*value, *copied));
}

// The comparison runs one way: text the capability reader refuses ends the check, even if the
// ordinary reader would take it. The rewritten text is read under the same 1 << 20 limit as the
// input.
void capability(std::string_view text) {
  const auto value = korvel::server::capability_knowledge::parse_capability_json(text, 1 << 20);
  if (!value) return;
  // Everything the strict policy accepts, the ordinary reader accepts with the same value.
  const auto ordinary = json::read_json_bytes<json::JsonValue>(text);
  check(ordinary && json::json_equal(*value, *ordinary));
  const auto again = korvel::server::capability_knowledge::parse_capability_json(
      json::write_json_compact(*value), 1 << 20);
  check(again && json::json_equal(*value, *again));
}

void settings(std::string_view text) {
  const auto value = korvel::core::parse_settings_json(text);
  if (!value) return;
  const auto pretty = korvel::core::parse_settings_json(json::write_json_pretty(*value));
  check(pretty && *pretty == *value);
  const auto compact = korvel::core::parse_settings_json(json::write_json_compact(*value));
  check(compact && *compact == *value);
  // The third route involves no text: the settings become a value tree and are read back from it.
  const auto tree =
      json::read_json_value<korvel::core::Settings>(korvel::core::settings_to_value(*value));
  check(tree && *tree == *value);
}

// The record has no operator==, so its compact writing serves as the measure of equality: two
// records count as the same when they write the same bytes.
void everything(std::string_view text) {
  const auto value = json::read_json_bytes<fuzz::Everything>(text);
  if (!value) return;
  const std::string compact = json::write_json_compact(*value);
  const auto again = json::read_json_bytes<fuzz::Everything>(compact);
  check(again && json::write_json_compact(*again) == compact);
  const auto tree = json::read_json_value<fuzz::Everything>(json::to_json_value(*value));
  check(tree && json::write_json_compact(*tree) == compact);
}

}  // namespace

// Each check reads the text from scratch and simply returns on a refusal, so input that one reader
// refuses still reaches the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  any_value(text);
  capability(text);
  settings(text);
  everything(text);
  return 0;
}
