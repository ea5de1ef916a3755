/*
 * Translates requests and replies between the control protocol's JSON and C++ values. Most of the
 * code serves Command, a variant whose alternative is chosen by a word on the wire: the word's
 * position in command_words is the variant index, and that index selects the Record table that
 * drives the reading of fields. Reading accepts an object form and an array form, while writing
 * produces the object form alone.
 */
#include "korvel/updater/messages.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/base/utf8.hpp"
#include "korvel/updater/json_file.hpp"

namespace korvel::updater {
namespace {

namespace json = base::json;

// The wire words, in the order of the alternatives of `Command`.
constexpr std::array<std::string_view, std::variant_size_v<Command>> command_words{
    "probe", "stage", "status", "reconcile_network", "cancel", "apply"};

// Returns the position of the word, which doubles as the variant index: "status" gives 2. The
// match is exact, including case.
std::optional<std::size_t> command_index(std::string_view word) {
  for (std::size_t k = 0; k < command_words.size(); ++k) {
    if (command_words[k] == word) return k;
  }
  return std::nullopt;
}

using Members = std::vector<std::pair<std::string, json::JsonValue>>;

// The members of a command object other than "command", read as alternative V: keys that
// are not V's fields are refused or skipped as V's table says; a field given twice refuses.
template <class V>
json::JsonResult<void> read_members(json::Reader& in, Members& members, Command& out) {
  // Collects the fields into an object without "command", so that V can be read as an ordinary
  // record. Missing fields and wrong value types are not looked for here but left to
  // read_json_value.
  json::JsonValue object = json::JsonValue::object();
  for (auto& [key, value] : members) {
    // Comes before the duplicate test, so an unknown key given twice is refused as unknown or
    // skipped both times, and is not reported as a duplicate.
    if (!json::field_position<V>(key)) {
      if constexpr (json::Record<V>::unknown == json::Unknown::refuse) {
        return std::unexpected(in.structure(json::FailureKind::unknown_field));
      } else {
        continue;
      }
    }
    if (object.contains(key)) {
      return std::unexpected(in.structure(json::FailureKind::duplicate_field));
    }
    object[key] = std::move(value);
  }
  // Assigned only after the whole read has succeeded, so a failure leaves the caller's command as
  // it was.
  out = KORVEL_TRY(json::read_json_value<V>(object));
  return {};
}

// The values after the word in the array form: exactly one per field of V, in order (every
// command field is required).
template <class V>
json::JsonResult<void> read_values(json::Reader& in, Command& out) {
  V value{};
  json::JsonResult<void> result;
  // The fold over && runs the inner lambda once per field, in table order, and stops at the first
  // one that fails, leaving its error in result. For a V without fields nothing runs and result
  // keeps its initial success.
  std::apply(
      [&](const auto&... field) {
        (void)(([&] {
                 const auto more = in.next_element();
                 if (!more) {
                   result = std::unexpected(more.error());
                 } else if (!*more) {
                   result = std::unexpected(in.structure(json::FailureKind::too_few_elements));
                 } else {
                   using M = std::remove_cvref_t<decltype(value.*(field.member))>;
                   result = json::Codec<M>::read(in, value.*(field.member));
                 }
                 return result.has_value();
               }()) &&
               ...);
      },
      json::Record<V>::fields);
  KORVEL_TRY(std::move(result));
  // Looks for one element beyond the last field: for a V without fields, an array of just the word
  // passes and one with a further value is refused.
  if (KORVEL_TRY(in.next_element())) {
    return std::unexpected(in.syntax(json::FailureKind::too_many_elements));
  }
  out = std::move(value);
  return {};
}

// Reads alternative number `index` from the object's other members, or (without members)
// from the rest of the array.
template <std::size_t I = 0>
json::JsonResult<void> read_alternative(std::size_t index, json::Reader& in, Members* members,
                                        Command& out) {
  if constexpr (I < std::variant_size_v<Command>) {
    using V = std::variant_alternative_t<I, Command>;
    if (index != I) return read_alternative<I + 1>(index, in, members, out);
    // A null members pointer marks the array form, whose values are still waiting in the reader.
    return members ? read_members<V>(in, *members, out) : read_values<V>(in, out);
  } else {
    return std::unexpected(in.structure(json::FailureKind::unknown_variant));
  }
}

// {"command": word, fields...} with "command" at any position. The other members are kept
// until the word is known, since it decides which of them are fields.
json::JsonResult<void> read_object_form(json::Reader& in, Command& out) {
  KORVEL_TRY(in.begin_object());
  std::optional<std::string> word;
  Members members;
  std::string key;
  while (KORVEL_TRY(in.next_member(key))) {
    if (key == "command") {
      // Tests whether the optional is set, not its text, so even an empty first word makes a
      // second "command" a duplicate.
      if (word) return std::unexpected(in.structure(json::FailureKind::duplicate_field));
      word.emplace();
      KORVEL_TRY(in.read_string(*word));
      continue;
    }
    json::JsonValue value = KORVEL_TRY(in.read_value());
    members.emplace_back(std::move(key), std::move(value));
  }
  if (!word) return std::unexpected(in.structure(json::FailureKind::missing_field));
  // The whole object has been read by now, so a malformed member is reported ahead of an unknown
  // word.
  const auto index = command_index(*word);
  if (!index) return std::unexpected(in.structure(json::FailureKind::unknown_variant));
  return read_alternative(*index, in, &members, out);
}

// [word, field values...].
json::JsonResult<void> read_array_form(json::Reader& in, Command& out) {
  KORVEL_TRY(in.begin_array());
  if (!KORVEL_TRY(in.next_element())) {
    return std::unexpected(in.structure(json::FailureKind::too_few_elements));
  }
  std::string word;
  KORVEL_TRY(in.read_string(word));
  const auto index = command_index(word);
  if (!index) return std::unexpected(in.structure(json::FailureKind::unknown_variant));
  return read_alternative(*index, in, nullptr, out);
}

// Writes into an object that the caller has already opened. Keys, order and codecs all come from
// V's table, so a field added to the table is sent without a change here.
template <class V>
void write_fields(json::Writer& out, const V& value) {
  std::apply(
      [&](const auto&... field) {
        ((out.key(field.key),
          json::Codec<std::remove_cvref_t<decltype(value.*(field.member))>>::write(
              out, value.*(field.member))),
         ...);
      },
      json::Record<V>::fields);
}

}  // namespace

base::Result<std::string> serialize_updater_request(const Request& request) {
  // A Linux path may hold bytes that are not UTF-8, while JSON text must be UTF-8, so such a
  // directory fails here before anything is written.
  if (const auto* probe = std::get_if<Probe>(&request.request)) {
    if (!base::is_valid_utf8(probe->data_directory)) return base::fail("UPDATER_PROTOCOL_INVALID");
  }
  return json::write_json_compact(request);
}

// Uses the default read options, unlike parse_updater_request, which applies the updater's own.
json::JsonResult<Reply> parse_updater_reply_json(std::string_view bytes) {
  return json::read_json_bytes<Reply>(bytes);
}

json::JsonResult<Request> parse_updater_request(std::string_view bytes) {
  return json::read_json_bytes<Request>(bytes, updater_read_options());
}

std::string serialize_updater_reply(const Reply& reply) {
  return json::write_json_compact(reply);
}

// Passes on a text shaped like an error code, 1 to 128 characters of A-Z, 0-9 and underscore, and
// replaces anything else with one fixed code. "UPDATE_KEY_INVALID" is kept; "disk full" and an
// empty text become UPDATER_PROTOCOL_INVALID.
std::string updater_error_code(std::string_view text) {
  const bool is_code =
      !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
  return is_code ? std::string(text) : std::string("UPDATER_PROTOCOL_INVALID");
}

}  // namespace korvel::updater

namespace korvel::base::json {

JsonResult<void> Record<updater::Command>::read(Reader& in, updater::Command& out) {
  // Only looks at the kind of the next value; the chosen form reader still has to open the object
  // or array itself.
  const Kind kind = KORVEL_TRY(in.peek());
  if (kind == Kind::object) return updater::read_object_form(in, out);
  if (kind == Kind::array) return updater::read_array_form(in, out);
  return std::unexpected(in.structure(FailureKind::wrong_type));
}

void Record<updater::Command>::write(Writer& out, const updater::Command& command) {
  out.begin_object();
  out.key("command");
  // The word table takes its size from the variant, so the index of a command holding a value
  // stays in range. A new alternative needs its word at the same position, or requests would go
  // out under the wrong name.
  out.string(updater::command_words[command.index()]);
  std::visit([&](const auto& value) { updater::write_fields(out, value); }, command);
  out.end_object();
}

}  // namespace korvel::base::json
