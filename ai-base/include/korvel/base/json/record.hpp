// Typed JSON records: one field table per record drives its reader and its writer.
//
// Declare a record beside its struct (at namespace scope outside any other namespace):
//
//   struct Job { std::string id; std::uint64_t priority = 0; std::optional<std::string> model; };
//   template <>
//   struct korvel::base::json::Record<Job> {
//     static constexpr Unknown unknown = Unknown::skip;  // open; Unknown::refuse for closed
//     static constexpr auto fields = std::make_tuple(
//         required("id", &Job::id),
//         defaulted("priority", &Job::priority, std::uint64_t{5}),
//         optional("model", &Job::model, omit_when_absent));
//   };
//
// Presence: `required` (absent refuses; null refuses unless the type takes null),
// `optional` (member is std::optional; absent or null = none; written as null unless
// `omit_when_absent`), `defaulted` (absent = the default, or the member type's value-
// initialised value when none is given; null refuses unless the member is optional),
// `optional_defaulted` (like optional, but may be left out at the end of the positional
// array form). Table order is the written key order and the positional order. A defaulted
// container field declared with `omit_when_empty` defaults to empty and is left out of the
// written forms while it is empty.
//
// Field types: std::string, bool, unsigned and signed integers of every width, double,
// enumerations with an `Enum<E>` trait, std::vector, std::deque, std::map<std::string, T>,
// std::pair, std::optional, JsonValue, and records. A record given as an array is read
// positionally unless its trait sets `static constexpr bool positional = false;`.
//
// A record may instead give `static JsonResult<void> read(Reader&, T&)` and
// `static void write(Writer&, const T&)` in its trait, for the odd record.
//
// Enumerations: members numbered from 0 in declaration order, and
//   template <> struct korvel::base::json::Enum<Access> {
//     static constexpr std::array spellings{"local", "network"};
//   };
// read from the spelling or from an object whose single key is the spelling with the value
// null; written as the spelling.
//
// All functions are pure: any thread may call them at any time.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json/failure.hpp"
#include "korvel/base/json/reader.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/base/json/writer.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::base::json {

// Traits that records and enumerations specialise.
template <class T>
struct Record {};
template <class E>
struct Enum {};

enum class Unknown : std::uint8_t { refuse, skip };
enum class Presence : std::uint8_t { required, optional, defaulted, optional_defaulted };

struct OmitWhenAbsent {
  explicit OmitWhenAbsent() = default;
};
inline constexpr OmitWhenAbsent omit_when_absent{};

struct OmitWhenEmpty {
  explicit OmitWhenEmpty() = default;
};
inline constexpr OmitWhenEmpty omit_when_empty{};

// Marks a defaulted field whose default is the member type's value-initialised value.
struct ValueInitialised {};

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <class C, class M, class D>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Presence presence;
  D fallback;
  // Left out of the written forms when it holds no value (an empty optional, or an empty
  // container for a field declared with omit_when_empty).
  bool omit_when_absent;
};

template <class C, class M>
constexpr Field<C, M, ValueInitialised> required(std::string_view key, M C::*member) {
  return {key, member, Presence::required, {}, false};
}

template <class C, class M>
constexpr Field<C, M, ValueInitialised> optional(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>, "an optional field needs a std::optional member");
  return {key, member, Presence::optional, {}, false};
}

template <class C, class M>
constexpr Field<C, M, ValueInitialised> optional(std::string_view key, M C::*member,
                                                 OmitWhenAbsent) {
  static_assert(detail::is_optional<M>, "an optional field needs a std::optional member");
  return {key, member, Presence::optional, {}, true};
}

template <class C, class M>
constexpr Field<C, M, ValueInitialised> optional_defaulted(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>, "an optional field needs a std::optional member");
  return {key, member, Presence::optional_defaulted, {}, false};
}

template <class C, class M>
constexpr Field<C, M, ValueInitialised> optional_defaulted(std::string_view key, M C::*member,
                                                           OmitWhenAbsent) {
  static_assert(detail::is_optional<M>, "an optional field needs a std::optional member");
  return {key, member, Presence::optional_defaulted, {}, true};
}

template <class C, class M>
constexpr Field<C, M, ValueInitialised> defaulted(std::string_view key, M C::*member) {
  return {key, member, Presence::defaulted, {}, false};
}

template <class C, class M>
constexpr Field<C, M, ValueInitialised> defaulted(std::string_view key, M C::*member,
                                                  OmitWhenEmpty) {
  static_assert(
      requires(const M& m) { m.empty(); }, "omit_when_empty needs a container member");
  return {key, member, Presence::defaulted, {}, true};
}

template <class C, class M, class D>
constexpr Field<C, M, D> defaulted(std::string_view key, M C::*member, D value) {
  static_assert(std::is_constructible_v<M, D>, "the default must convert to the member type");
  return {key, member, Presence::defaulted, value, false};
}

namespace detail {
template <class T>
inline constexpr bool no_codec = false;
}  // namespace detail

// The value codecs: `read(Reader&, T&)` fills an existing value, `write(Writer&, const T&)`.
template <class T>
struct Codec {
  static_assert(detail::no_codec<T>,
                "no JSON form for this type: give it a Record<T> (fields and unknown), an "
                "Enum<T> (spellings), or use a supported field type");
};

template <class T>
concept TableRecord = requires {
  Record<T>::fields;
  Record<T>::unknown;
};

template <class T>
concept CustomRecord = requires(Reader& in, Writer& out, T& value, const T& constant) {
  { Record<T>::read(in, value) } -> std::same_as<JsonResult<void>>;
  Record<T>::write(out, constant);
};

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  Enum<E>::spellings;
};

// The member whose spelling is `text`, or none (exact bytes).
template <Enumeration E>
constexpr std::optional<E> enum_from_spelling(std::string_view text) {
  const auto& spellings = Enum<E>::spellings;
  for (std::size_t k = 0; k < spellings.size(); ++k) {
    if (std::string_view(spellings[k]) == text) return static_cast<E>(k);
  }
  return std::nullopt;
}

template <Enumeration E>
constexpr std::string_view spelling(E value) {
  return std::string_view(Enum<E>::spellings[static_cast<std::size_t>(value)]);
}

template <>
struct Codec<std::string> {
  static JsonResult<void> read(Reader& in, std::string& out) { return in.read_string(out); }
  static void write(Writer& out, const std::string& value) { out.string(value); }
};

template <>
struct Codec<bool> {
  static JsonResult<void> read(Reader& in, bool& out) {
    out = KORVEL_TRY(in.read_bool());
    return {};
  }
  static void write(Writer& out, bool value) { out.boolean(value); }
};

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static JsonResult<void> read(Reader& in, T& out) {
    const Number n = KORVEL_TRY(in.read_number());
    switch (n.form) {
      case Number::Form::floating:
        return std::unexpected(in.structure(FailureKind::wrong_type));
      case Number::Form::signed_integer:
        return std::unexpected(in.structure(FailureKind::out_of_range));
      case Number::Form::unsigned_integer:
        break;
    }
    if (n.u > std::numeric_limits<T>::max()) {
      return std::unexpected(in.structure(FailureKind::out_of_range));
    }
    out = static_cast<T>(n.u);
    return {};
  }
  static void write(Writer& out, T value) { out.unsigned_integer(value); }
};

template <std::signed_integral T>
struct Codec<T> {
  static JsonResult<void> read(Reader& in, T& out) {
    const Number n = KORVEL_TRY(in.read_number());
    switch (n.form) {
      case Number::Form::floating:
        return std::unexpected(in.structure(FailureKind::wrong_type));
      case Number::Form::unsigned_integer:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(in.structure(FailureKind::out_of_range));
        }
        out = static_cast<T>(n.u);
        return {};
      case Number::Form::signed_integer:
        if (n.i < std::numeric_limits<T>::min()) {
          return std::unexpected(in.structure(FailureKind::out_of_range));
        }
        out = static_cast<T>(n.i);
        return {};
    }
    return {};
  }
  static void write(Writer& out, T value) { out.signed_integer(value); }
};

template <>
struct Codec<double> {
  static JsonResult<void> read(Reader& in, double& out) {
    const Number n = KORVEL_TRY(in.read_number());
    switch (n.form) {
      case Number::Form::unsigned_integer:
        out = static_cast<double>(n.u);
        break;
      case Number::Form::signed_integer:
        out = static_cast<double>(n.i);
        break;
      case Number::Form::floating:
        out = n.d;
        break;
    }
    return {};
  }
  static void write(Writer& out, double value) { out.floating(value); }
};

template <Enumeration E>
struct Codec<E> {
  static JsonResult<void> read(Reader& in, E& out) {
    const Kind kind = KORVEL_TRY(in.peek());
    std::string text;
    if (kind == Kind::string) {
      KORVEL_TRY(in.read_string(text));
      return assign(in, text, out);
    }
    if (kind != Kind::object) return std::unexpected(in.structure(FailureKind::wrong_type));
    // {"spelling": null}: one nesting level, exactly one key.
    KORVEL_TRY(in.begin_object());
    const bool has_key = KORVEL_TRY(in.next_member(text));
    if (!has_key) return std::unexpected(in.structure(FailureKind::unknown_variant));
    KORVEL_TRY(assign(in, text, out));
    KORVEL_TRY(in.read_null());
    return in.end_object();
  }
  static void write(Writer& out, E value) { out.string(spelling(value)); }

 private:
  static JsonResult<void> assign(Reader& in, std::string_view text, E& out) {
    const auto member = enum_from_spelling<E>(text);
    if (!member) return std::unexpected(in.structure(FailureKind::unknown_variant));
    out = *member;
    return {};
  }
};

namespace detail {
template <class S>
inline constexpr bool is_sequence = false;
template <class T>
inline constexpr bool is_sequence<std::vector<T>> = true;
template <class T>
inline constexpr bool is_sequence<std::deque<T>> = true;
}  // namespace detail

template <class S>
concept Sequence = detail::is_sequence<S>;

// A list in order; each element is added at the back, then read in place.
template <Sequence S>
struct Codec<S> {
  using Element = typename S::value_type;
  static JsonResult<void> read(Reader& in, S& out) {
    out.clear();
    KORVEL_TRY(in.begin_array());
    while (KORVEL_TRY(in.next_element())) {
      out.emplace_back();
      KORVEL_TRY(Codec<Element>::read(in, out.back()));
    }
    return {};
  }
  static void write(Writer& out, const S& value) {
    out.begin_array();
    for (const auto& element : value)
      Codec<Element>::write(out, element);
    out.end_array();
  }
};

// Keys in byte order; a key repeated in the text keeps its later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static JsonResult<void> read(Reader& in, std::map<std::string, T>& out) {
    out.clear();
    KORVEL_TRY(in.begin_object());
    std::string key;
    while (KORVEL_TRY(in.next_member(key))) {
      T value{};
      KORVEL_TRY(Codec<T>::read(in, value));
      out.insert_or_assign(key, std::move(value));
    }
    return {};
  }
  static void write(Writer& out, const std::map<std::string, T>& value) {
    out.begin_object();
    for (const auto& [key, element] : value) {
      out.key(key);
      Codec<T>::write(out, element);
    }
    out.end_object();
  }
};

// An array of exactly two values: fewer is a structure failure, more a syntax failure.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static JsonResult<void> read(Reader& in, std::pair<A, B>& out) {
    KORVEL_TRY(in.begin_array());
    if (!KORVEL_TRY(in.next_element())) {
      return std::unexpected(in.structure(FailureKind::too_few_elements));
    }
    KORVEL_TRY(Codec<A>::read(in, out.first));
    if (!KORVEL_TRY(in.next_element())) {
      return std::unexpected(in.structure(FailureKind::too_few_elements));
    }
    KORVEL_TRY(Codec<B>::read(in, out.second));
    if (KORVEL_TRY(in.next_element())) {
      return std::unexpected(in.syntax(FailureKind::too_many_elements));
    }
    return {};
  }
  static void write(Writer& out, const std::pair<A, B>& value) {
    out.begin_array();
    Codec<A>::write(out, value.first);
    Codec<B>::write(out, value.second);
    out.end_array();
  }
};

// null is no value (also for std::optional<JsonValue>).
template <class T>
struct Codec<std::optional<T>> {
  static JsonResult<void> read(Reader& in, std::optional<T>& out) {
    if (KORVEL_TRY(in.peek()) == Kind::null) {
      KORVEL_TRY(in.read_null());
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::read(in, *out);
  }
  static void write(Writer& out, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(out, *value);
    } else {
      out.null();
    }
  }
};

template <>
struct Codec<JsonValue> {
  static JsonResult<void> read(Reader& in, JsonValue& out) {
    out = KORVEL_TRY(in.read_value());
    return {};
  }
  static void write(Writer& out, const JsonValue& value) { out.value(value); }
};

template <CustomRecord T>
struct Codec<T> {
  static JsonResult<void> read(Reader& in, T& out) { return Record<T>::read(in, out); }
  static void write(Writer& out, const T& value) { Record<T>::write(out, value); }
};

namespace detail {

template <class T>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{field.key...};
      },
      Record<T>::fields);
}

template <class T>
constexpr bool keys_unique() {
  constexpr auto keys = field_keys<T>();
  for (std::size_t a = 0; a < keys.size(); ++a) {
    for (std::size_t b = a + 1; b < keys.size(); ++b) {
      if (keys[a] == keys[b]) return false;
    }
  }
  return true;
}

template <class T>
constexpr bool positional() {
  if constexpr (requires { Record<T>::positional; }) {
    return Record<T>::positional;
  } else {
    return true;
  }
}

template <class T, std::size_t I>
constexpr const auto& field() {
  return std::get<I>(Record<T>::fields);
}

template <class T, std::size_t I>
JsonResult<void> read_field(Reader& in, T& out) {
  constexpr const auto& f = field<T, I>();
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  return Codec<M>::read(in, out.*(f.member));
}

// Gives an absent field its value; false when the field may not be absent. In the
// positional form an optional field (without default) may not be left out.
template <class T, std::size_t I>
bool fill_absent(T& out, bool positional_form) {
  constexpr const auto& f = field<T, I>();
  using F = std::remove_cvref_t<decltype(f)>;
  using M = typename F::Member;
  switch (f.presence) {
    case Presence::required:
      return false;
    case Presence::optional:
      if (positional_form) return false;
      [[fallthrough]];
    case Presence::optional_defaulted:
      if constexpr (is_optional<M>) (out.*(f.member)).reset();
      return true;
    case Presence::defaulted:
      if constexpr (std::is_same_v<decltype(F::fallback), ValueInitialised>) {
        out.*(f.member) = M{};
      } else {
        out.*(f.member) = M(f.fallback);
      }
      return true;
  }
  return false;
}

}  // namespace detail

// The key matcher of a record: the position of the field named `key` (exact bytes) in
// declaration order, or none for a key the record does not have.
template <TableRecord T>
constexpr std::optional<std::size_t> field_position(std::string_view key) {
  constexpr auto keys = detail::field_keys<T>();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (keys[k] == key) return k;
  }
  return std::nullopt;
}

namespace detail {

template <class T>
JsonResult<void> read_object(Reader& in, T& out) {
  constexpr std::size_t n = field_count<T>;
  KORVEL_TRY(in.begin_object());
  std::array<bool, n> seen{};
  std::string key;
  while (KORVEL_TRY(in.next_member(key))) {
    const std::size_t index = field_position<T>(key).value_or(n);
    if (index == n) {
      if constexpr (Record<T>::unknown == Unknown::refuse) {
        return std::unexpected(in.structure(FailureKind::unknown_field));
      } else {
        KORVEL_TRY(in.skip_value());
        continue;
      }
    }
    if (seen[index]) return std::unexpected(in.structure(FailureKind::duplicate_field));
    seen[index] = true;
    JsonResult<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (result = read_field<T, I>(in, out), true) : false) || ...);
    }
    (std::make_index_sequence<n>{});
    KORVEL_TRY(std::move(result));
  }
  // Absent fields, checked in declaration order once the object has closed.
  bool complete = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((seen[I] || fill_absent<T, I>(out, false) || (complete = false)) && ...);
  }
  (std::make_index_sequence<n>{});
  if (!complete) return std::unexpected(in.structure(FailureKind::missing_field));
  return {};
}

template <class T>
JsonResult<void> read_positional(Reader& in, T& out) {
  constexpr std::size_t n = field_count<T>;
  KORVEL_TRY(in.begin_array());
  bool ended = false;
  JsonResult<void> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((([&] {
             if (!ended) {
               auto more = in.next_element();
               if (!more) {
                 result = std::unexpected(more.error());
                 return false;
               }
               ended = !*more;
             }
             if (ended) {
               if (!fill_absent<T, I>(out, true)) {
                 result = std::unexpected(in.structure(FailureKind::too_few_elements));
                 return false;
               }
               return true;
             }
             result = read_field<T, I>(in, out);
             return result.has_value();
           })()) &&
           ...);
  }
  (std::make_index_sequence<n>{});
  KORVEL_TRY(std::move(result));
  if (!ended && KORVEL_TRY(in.next_element())) {
    return std::unexpected(in.syntax(FailureKind::too_many_elements));
  }
  return {};
}

}  // namespace detail

template <TableRecord T>
struct Codec<T> {
  static_assert(detail::keys_unique<T>(), "a record's field keys must be unique");
  static_assert(std::is_default_constructible_v<T>, "a record must be default-constructible");

  static JsonResult<void> read(Reader& in, T& out) {
    const Kind kind = KORVEL_TRY(in.peek());
    if (kind == Kind::object) return detail::read_object(in, out);
    if (kind == Kind::array && detail::positional<T>()) return detail::read_positional(in, out);
    return std::unexpected(in.structure(FailureKind::wrong_type));
  }

  static void write(Writer& out, const T& value) {
    out.begin_object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = value.*(field.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if constexpr (detail::is_optional<M>) {
                  if (field.omit_when_absent && !member.has_value()) return;
                } else if constexpr (requires { member.empty(); }) {
                  if (field.omit_when_absent && member.empty()) return;
                }
                out.key(field.key);
                Codec<std::remove_cvref_t<decltype(member)>>::write(out, member);
              }(),
              ...);
        },
        Record<T>::fields);
    out.end_object();
  }
};

// Entry points.

// Reads one complete document: a record, a container of records, a JsonValue, or
// std::optional<Record> for documents that are "null or one record".
template <class T>
JsonResult<T> read_json_bytes(std::string_view text, const ReadOptions& options = {}) {
  if (text.size() > options.max_length) {
    return std::unexpected(Failure{FailureClass::syntax, FailureKind::input_too_long, 0, 0});
  }
  TextReader in(text, options);
  T out{};
  KORVEL_TRY(Codec<T>::read(in, out));
  KORVEL_TRY(in.finish());
  return out;
}

// Reads a value already parsed; every failure is a structure failure.
template <class T>
JsonResult<T> read_json_value(const JsonValue& value, const ReadOptions& options = {}) {
  TreeReader in(value, options);
  T out{};
  KORVEL_TRY(Codec<T>::read(in, out));
  return out;
}

// Reads at most `limit` bytes of an open file (the limit counts as its end), retrying
// interrupted reads; closes the file on every path.
JsonResult<std::string> read_file_bytes(UniqueFd fd, std::size_t limit);

template <class T>
JsonResult<T> read_json_file(UniqueFd fd, std::size_t limit, const ReadOptions& options = {}) {
  const std::string bytes = KORVEL_TRY(read_file_bytes(std::move(fd), limit));
  return read_json_bytes<T>(bytes, options);
}

template <class T>
JsonValue to_json_value(const T& value) {
  ValueWriter out;
  Codec<T>::write(out, value);
  return out.take();
}

template <class T>
std::string write_json_compact(const T& value) {
  TextWriter out(Layout::compact);
  Codec<T>::write(out, value);
  return out.take();
}

template <class T>
std::string write_json_pretty(const T& value) {
  TextWriter out(Layout::pretty);
  Codec<T>::write(out, value);
  return out.take();
}

}  // namespace korvel::base::json
