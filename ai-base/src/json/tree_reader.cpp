/*
 * Offers the same reading steps as the text reader over a JSON tree already in memory, so one
 * decoder can serve both. current_ points at the value to read next and becomes null once taken;
 * stack_ holds each open container with the index of its next item. next_member and next_element
 * set current_ and pop the frame at the end. The tree is borrowed and must outlive the reader
 * unchanged.
 */
#include <cmath>
#include <utility>

#include "korvel/base/error.hpp"
#include "korvel/base/json/reader.hpp"

namespace korvel::base::json {

namespace {

Kind kind_of(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return Kind::null;
    case JsonValue::value_t::boolean:
      return Kind::boolean;
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float:
      return Kind::number;
    case JsonValue::value_t::string:
      return Kind::string;
    case JsonValue::value_t::array:
      return Kind::array;
    case JsonValue::value_t::object:
      return Kind::object;
    default:
      return Kind::null;  // binary and discarded values are never built here
  }
}

}  // namespace

// Non-negative integers come out unsigned whichever way the tree stores them, matching what
// TextReader yields: a signed 5 becomes an unsigned 5, and only negatives use the signed form.
Number number_of(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::number_unsigned:
      return Number{Number::Form::unsigned_integer, value.get<std::uint64_t>(), 0, 0.0};
    case JsonValue::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      if (i >= 0)
        return Number{Number::Form::unsigned_integer, static_cast<std::uint64_t>(i), 0, 0.0};
      return Number{Number::Form::signed_integer, 0, i, 0.0};
    }
    default:
      return Number{Number::Form::floating, 0, 0, value.get<double>()};
  }
}

TreeReader::TreeReader(const JsonValue& root, const ReadOptions& options)
    : options_(options), current_(&root) {}

Failure TreeReader::syntax(FailureKind kind) const {
  return Failure{FailureClass::structure, kind, 0, 0};
}

Failure TreeReader::structure(FailureKind kind) const {
  return Failure{FailureClass::structure, kind, 0, 0};
}

JsonResult<Kind> TreeReader::peek() {
  // The value was already taken, or no next item has been requested.
  if (current_ == nullptr) return std::unexpected(structure(FailureKind::end_of_input));
  if (stack_.size() > options_.max_value_depth) {
    return std::unexpected(structure(FailureKind::nesting_limit));
  }
  // Refused before kind_of, which would otherwise pass them off as null.
  if (current_->is_binary() || current_->is_discarded()) {
    return std::unexpected(structure(FailureKind::wrong_type));
  }
  // JSON has no infinity or NaN, but a tree built in code can hold them.
  if (current_->is_number_float() && !std::isfinite(current_->get<double>())) {
    return std::unexpected(structure(FailureKind::number_out_of_range));
  }
  return kind_of(*current_);
}

// Hands out the current value and marks it consumed, so a second read fails. On a wrong type
// current_ stays and can be read as another kind.
JsonResult<const JsonValue*> TreeReader::take(Kind kind) {
  const Kind found = KORVEL_TRY(peek());
  if (found != kind) return std::unexpected(structure(FailureKind::wrong_type));
  return std::exchange(current_, nullptr);
}

JsonResult<void> TreeReader::read_null() {
  KORVEL_TRY(take(Kind::null));
  return {};
}

JsonResult<bool> TreeReader::read_bool() {
  const JsonValue* value = KORVEL_TRY(take(Kind::boolean));
  return value->get<bool>();
}

JsonResult<Number> TreeReader::read_number() {
  const JsonValue* value = KORVEL_TRY(take(Kind::number));
  return number_of(*value);
}

JsonResult<void> TreeReader::read_string(std::string& out) {
  const JsonValue* value = KORVEL_TRY(take(Kind::string));
  // Copied, since the tree is const and cannot give up its string.
  out = value->get_ref<const std::string&>();
  return {};
}

JsonResult<void> TreeReader::open(Kind kind) {
  const Kind found = KORVEL_TRY(peek());
  if (found != kind) return std::unexpected(structure(FailureKind::wrong_type));
  if (stack_.size() >= options_.max_depth) {
    return std::unexpected(structure(FailureKind::nesting_limit));
  }
  stack_.push_back(Frame{std::exchange(current_, nullptr), 0});
  return {};
}

JsonResult<void> TreeReader::begin_object() {
  return open(Kind::object);
}
JsonResult<void> TreeReader::begin_array() {
  return open(Kind::array);
}

// Needs an open object on top of the stack. A member left unread is simply dropped when current_
// moves on.
JsonResult<bool> TreeReader::next_member(std::string& key) {
  Frame& frame = stack_.back();
  const auto& items = frame.container->get_ref<const JsonValue::object_t&>();
  if (frame.next >= items.size()) {
    stack_.pop_back();
    return false;
  }
  const auto& item = *(items.begin() + static_cast<std::ptrdiff_t>(frame.next++));
  key = item.first;
  current_ = &item.second;
  return true;
}

JsonResult<void> TreeReader::end_object() {
  Frame& frame = stack_.back();
  const auto& items = frame.container->get_ref<const JsonValue::object_t&>();
  // With two members and only one delivered, next is 1 and the object stays open.
  if (frame.next < items.size()) return std::unexpected(structure(FailureKind::too_many_elements));
  stack_.pop_back();
  return {};
}

JsonResult<bool> TreeReader::next_element() {
  Frame& frame = stack_.back();
  const auto& elements = frame.container->get_ref<const JsonValue::array_t&>();
  if (frame.next >= elements.size()) {
    stack_.pop_back();
    return false;
  }
  current_ = &elements[frame.next++];
  return true;
}

// Drops the value without visiting what it contains, so the cost does not grow with its size.
JsonResult<void> TreeReader::skip_value() {
  KORVEL_TRY(peek());
  current_ = nullptr;
  return {};
}

JsonResult<JsonValue> TreeReader::read_value() {
  KORVEL_TRY(peek());
  // Returns a deep copy and leaves the tree as it was.
  return *std::exchange(current_, nullptr);
}

}  // namespace korvel::base::json
