// Sinks of JSON output. `Writer` is the push interface that value codecs and hand-written
// record writers use; `TextWriter` produces the compact or the pretty text form,
// `ValueWriter` builds a `JsonValue`. One writer builds one document on one thread.
//
// Text rules: strings escape only `"`, `\` and bytes below 0x20 (\b \t \n \f \r, others
// \u00xx in lower case); integers in plain decimal; floats as the shortest text that reads
// back to the same value, plain for 1e-5 <= |x| < 1e16 (".0" when integral), otherwise
// "d[.ddd]e[-]N"; a float that is not finite is written as null. Compact has no white
// space; pretty indents members by two spaces, writes ": " after keys and "{}"/"[]" for
// empty containers; neither ends with a line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json/value.hpp"

namespace korvel::base::json {

class Writer {
 public:
  virtual ~Writer() = default;

  virtual void begin_object() = 0;
  virtual void key(std::string_view name) = 0;  // inside an object, before each value
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void signed_integer(std::int64_t value) = 0;
  virtual void floating(double value) = 0;
  virtual void string(std::string_view value) = 0;
  virtual void value(const JsonValue& value) = 0;

 protected:
  Writer() = default;
  Writer(const Writer&) = default;
  Writer& operator=(const Writer&) = default;
};

enum class Layout : std::uint8_t { compact, pretty };

class TextWriter final : public Writer {
 public:
  explicit TextWriter(Layout layout) : layout_(layout) {}

  std::string take() { return std::move(out_); }

  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool value) override;
  void unsigned_integer(std::uint64_t value) override;
  void signed_integer(std::int64_t value) override;
  void floating(double value) override;
  void string(std::string_view value) override;
  void value(const JsonValue& value) override;

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();

  Layout layout_;
  std::string out_;
  std::size_t depth_ = 0;
  bool just_opened_ = false;  // the innermost container has no member yet
  bool after_key_ = false;
};

class ValueWriter final : public Writer {
 public:
  JsonValue take() { return std::move(root_); }

  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool value) override;
  void unsigned_integer(std::uint64_t value) override;
  void signed_integer(std::int64_t value) override;
  void floating(double value) override;
  void string(std::string_view value) override;
  void value(const JsonValue& value) override;

 private:
  JsonValue& slot();

  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string key_;
};

// The text of a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
// The text of a float by the rule above ("null" when not finite).
void append_json_float(std::string& out, double value);

}  // namespace korvel::base::json
