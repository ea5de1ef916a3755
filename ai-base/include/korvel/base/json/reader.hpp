// Reading positions in a JSON document. `Reader` is the pull interface that value codecs
// and hand-written record readers use; `TextReader` reads strict RFC 8259 text held in
// memory, `TreeReader` walks an already parsed `JsonValue` (every refusal is then a
// structure failure). A reader lives for one document and is used by one thread; the
// readers share nothing, so any number may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json/failure.hpp"
#include "korvel/base/json/value.hpp"

namespace korvel::base::json {

// The reading policy of one document.
struct ReadOptions {
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  // Arrays and objects nested at most this deep, the outermost counted; opening one more is
  // a syntax failure. Values skipped under unknown keys count too.
  std::size_t max_depth = 127;
  // No value (scalar or container) deeper than this, the top-level value being at depth 0.
  std::size_t max_value_depth = unlimited;
  // A member name repeated inside one any-value object: refused, or kept at its first
  // position with its last value. Record fields are always refused when repeated.
  bool refuse_duplicate_keys = false;
  // Longer input is refused before any byte is parsed.
  std::size_t max_length = unlimited;
  // "-0" is the integer zero, or (for formats that allow no minus sign on an integer) a
  // negative number that no unsigned field takes.
  bool negative_zero_is_negative = false;
};

// The rules of capability documents: no value deeper than 64, repeated names refused.
ReadOptions capability_read_options(std::size_t max_length);

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// Pull interface over one document. Each value is consumed by exactly one read_*,
// begin_* (with its matching loop) or skip_value call. A read_* or begin_* call that meets
// another kind of value fails with structure/wrong_type and consumes nothing.
class Reader {
 public:
  virtual ~Reader() = default;

  // The kind of the value at the current position, without consuming it. A scalar is
  // fully checked here, so malformed text is a syntax failure before any type check.
  virtual JsonResult<Kind> peek() = 0;
  virtual JsonResult<void> read_null() = 0;
  virtual JsonResult<bool> read_bool() = 0;
  virtual JsonResult<Number> read_number() = 0;
  virtual JsonResult<void> read_string(std::string& out) = 0;

  virtual JsonResult<void> begin_object() = 0;
  // Reads the next member's key (and its colon) into `key`; false once the object closed.
  virtual JsonResult<bool> next_member(std::string& key) = 0;
  // The object must close here: another member is too_many_elements.
  virtual JsonResult<void> end_object() = 0;
  virtual JsonResult<void> begin_array() = 0;
  // True when an element follows; false once the array closed.
  virtual JsonResult<bool> next_element() = 0;

  // Consumes one well-formed value without keeping it (iteratively; nesting still counts).
  virtual JsonResult<void> skip_value() = 0;
  // Consumes one value into a tree.
  virtual JsonResult<JsonValue> read_value() = 0;

  // Failures positioned at the value or key being read. A `TreeReader` makes every
  // failure a structure failure.
  virtual Failure syntax(FailureKind kind) const = 0;
  virtual Failure structure(FailureKind kind) const = 0;

 protected:
  Reader() = default;
  Reader(const Reader&) = default;
  Reader& operator=(const Reader&) = default;
};

class TextReader final : public Reader {
 public:
  // `text` must outlive the reader.
  TextReader(std::string_view text, const ReadOptions& options);

  // After the top-level value: only white space may follow.
  JsonResult<void> finish();

  JsonResult<Kind> peek() override;
  JsonResult<void> read_null() override;
  JsonResult<bool> read_bool() override;
  JsonResult<Number> read_number() override;
  JsonResult<void> read_string(std::string& out) override;
  JsonResult<void> begin_object() override;
  JsonResult<bool> next_member(std::string& key) override;
  JsonResult<void> end_object() override;
  JsonResult<void> begin_array() override;
  JsonResult<bool> next_element() override;
  JsonResult<void> skip_value() override;
  JsonResult<JsonValue> read_value() override;
  Failure syntax(FailureKind kind) const override;
  Failure structure(FailureKind kind) const override;

 private:
  template <bool Build>
  JsonResult<void> walk(JsonValue* out);
  JsonResult<void> open(Kind kind);
  JsonResult<void> lex_string(std::string& out);
  JsonResult<void> lex_number();
  JsonResult<void> lex_literal(std::string_view word);
  void skip_white_space();
  Failure fail_at(std::size_t offset, FailureClass cls, FailureKind kind) const;

  std::string_view text_;
  ReadOptions options_;
  std::size_t pos_ = 0;
  std::size_t token_ = 0;  // where the current value or key starts
  std::size_t depth_ = 0;  // containers open around the current position
  bool after_open_ = false;
  // The scalar lexed by peek() and not yet consumed.
  bool pending_ = false;
  Kind pending_kind_ = Kind::null;
  bool boolean_ = false;
  Number number_{};
  std::string string_;
};

class TreeReader final : public Reader {
 public:
  // `root` must outlive the reader.
  explicit TreeReader(const JsonValue& root, const ReadOptions& options = {});

  JsonResult<Kind> peek() override;
  JsonResult<void> read_null() override;
  JsonResult<bool> read_bool() override;
  JsonResult<Number> read_number() override;
  JsonResult<void> read_string(std::string& out) override;
  JsonResult<void> begin_object() override;
  JsonResult<bool> next_member(std::string& key) override;
  JsonResult<void> end_object() override;
  JsonResult<void> begin_array() override;
  JsonResult<bool> next_element() override;
  JsonResult<void> skip_value() override;
  JsonResult<JsonValue> read_value() override;
  Failure syntax(FailureKind kind) const override;
  Failure structure(FailureKind kind) const override;

 private:
  struct Frame {
    const JsonValue* container;
    std::size_t next;
  };
  JsonResult<const JsonValue*> take(Kind kind);
  JsonResult<void> open(Kind kind);

  ReadOptions options_;
  const JsonValue* current_;  // the value at the position; null once consumed
  std::vector<Frame> stack_;
};

// The number form of a tree number; a non-negative signed integer (as code may build) is
// given as unsigned.
Number number_of(const JsonValue& value);

}  // namespace korvel::base::json
