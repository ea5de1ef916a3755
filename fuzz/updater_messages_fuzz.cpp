// Fuzz target over the updater's control messages: the request as the updater reads it
// (the hand-written command reader above all), the reply as the server reads it, and the
// transaction record. Beyond "no crash", every accepted input must write and read back to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/base/json.hpp"
#include "korvel/updater/messages.hpp"
#include "korvel/updater/transaction.hpp"

namespace {

namespace json = korvel::base::json;
namespace updater = korvel::updater;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void round_trip(std::string_view text) {
  const auto value = json::read_json_bytes<T>(text);
  if (!value) return;
  const auto compact = json::read_json_bytes<T>(json::write_json_compact(*value));
  check(compact && *compact == *value);
  const auto pretty = json::read_json_bytes<T>(json::write_json_pretty(*value));
  check(pretty && *pretty == *value);
  const auto tree = json::read_json_value<T>(json::to_json_value(*value));
  check(tree && *tree == *value);
}

void request(std::string_view text) {
  round_trip<updater::Request>(text);
  const auto value = json::read_json_bytes<updater::Request>(text);
  if (!value) return;
  // What the server sends is what the updater reads.
  const auto bytes = updater::serialize_updater_request(*value);
  if (!bytes) return;
  const auto again = json::read_json_bytes<updater::Request>(*bytes);
  check(again && *again == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  request(text);
  round_trip<updater::Reply>(text);
  round_trip<updater::Transaction>(text);
  (void)updater::updater_error_code(text);
  return 0;
}
