// An enumeration kept in a record whose reader takes any text: `OpenEnum<E>` holds one of the
// members of `E` (spelled as its `Enum<E>` trait says) or, when the text spells none of them,
// that text unchanged. Code compares with the members (`kind == OfferKind::model`) instead of
// with texts, while a record read from a file or a peer keeps and writes back what it said;
// the checks of the record's owner decide what an unknown text means. Plain value: copies are
// independent; any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/base/json/record.hpp"

namespace korvel::base::json {

// Only `std::is_enum_v<E>` is asked here, so a record may hold an OpenEnum before the
// `Enum<E>` trait is declared; the spellings are needed where a value is read or written.
template <class E>
requires std::is_enum_v<E>
class OpenEnum {
 public:
  // The first member of E.
  OpenEnum() = default;
  OpenEnum(E member) : member_(member) {}  // NOLINT: a member is an OpenEnum
  // The member `text` spells, or `text` kept as an unknown value.
  static OpenEnum from_text(std::string_view text) {
    OpenEnum value;
    if (auto member = enum_from_spelling<E>(text)) {
      value.member_ = *member;
    } else {
      value.unknown_ = std::string(text);
    }
    return value;
  }

  // The member, or none for an unknown text.
  std::optional<E> known() const {
    if (unknown_) return std::nullopt;
    return member_;
  }
  // The text as read or as the member is spelled.
  std::string_view text() const {
    return unknown_ ? std::string_view(*unknown_) : spelling(member_);
  }

  friend bool operator==(const OpenEnum& value, E member) {
    return !value.unknown_ && value.member_ == member;
  }
  friend bool operator==(const OpenEnum& a, const OpenEnum& b) { return a.text() == b.text(); }
  friend std::ostream& operator<<(std::ostream& out, const OpenEnum& value) {
    return out << value.text();
  }

 private:
  E member_{};
  std::optional<std::string> unknown_;
};

template <Enumeration E>
struct Codec<OpenEnum<E>> {
  static JsonResult<void> read(Reader& in, OpenEnum<E>& out) {
    std::string text;
    KORVEL_TRY(in.read_string(text));
    out = OpenEnum<E>::from_text(text);
    return {};
  }
  static void write(Writer& out, const OpenEnum<E>& value) { out.string(value.text()); }
};

}  // namespace korvel::base::json
