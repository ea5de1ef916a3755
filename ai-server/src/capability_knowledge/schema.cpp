/*
 * Checks JSON values against a JSON Schema by walking the schema tree directly, for a fixed list
 * of keywords, hand-written patterns and two string formats. JsonSchema::compile takes ownership
 * of a schema and has compilable walk it once, refusing anything the interpreter cannot run.
 * Validation relies on that walk: it follows references, calls matchers and reads typed keyword
 * values without testing them again. Its valid method then recurses through schema and value
 * together and gives up at the first keyword that fails. capability_set_schema builds one shared
 * schema on first use and ends the process if that fails.
 */
#include "korvel/server/capability_knowledge/schema.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace korvel::server::capability_knowledge {
namespace {

using base::json::JsonValue;

// ---- The schema's patterns, by hand. Each is linear in its input and uses no stack. ----

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_lower(c) || is_upper(c) || is_digit(c);
}
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool one_of(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

// ^[A-Za-z0-9][A-Za-z0-9._-]*$
bool identifier_pattern(std::string_view s) {
  // The empty test comes first because both s[0] and begin() + 1 need at least one character.
  return !s.empty() && is_alnum(s[0]) && std::all_of(s.begin() + 1, s.end(), [](char c) {
    return is_alnum(c) || one_of(c, "._-");
  });
}

// ^[a-z][a-z0-9._-]*$
bool capability_name_pattern(std::string_view s) {
  return !s.empty() && is_lower(s[0]) && std::all_of(s.begin() + 1, s.end(), [](char c) {
    return is_lower(c) || is_digit(c) || one_of(c, "._-");
  });
}

// ^[a-f0-9]{64}$
bool digest_pattern(std::string_view s) {
  // Upper-case hex is refused here, unlike in is_hex_digit, which takes both cases for URI text.
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

// The code point at `pos` of valid UTF-8 text; `pos` moves past it.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  // The caller must ensure pos is below s.size(), since the lead byte is read without a check.
  const auto lead = static_cast<unsigned char>(s[pos++]);
  if (lead < 0x80) return lead;
  // The lead byte tells how many continuation bytes follow: 0xf0 and up has three, 0xe0 and up
  // two, other non-ASCII leads one.
  const int extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
  // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for one, two or three
  // extra bytes. For e2 80 a8 the lead gives 2, then 0x80, then 0x2028, which is_ecmascript_space
  // counts as a line terminator.
  char32_t cp = lead & (0x3f >> extra);
  // The bound on pos keeps a sequence cut short at the end of the text from reading past it.
  for (int k = 0; k < extra && pos < s.size(); ++k)
    cp = cp << 6 | (static_cast<unsigned char>(s[pos++]) & 0x3f);
  return cp;
}

// ECMAScript's \s: its white space and line terminators.
bool is_ecmascript_space(char32_t c) {
  return c == 0x09 || c == 0x0a || c == 0x0b || c == 0x0c || c == 0x0d || c == 0x20 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000 || c == 0xfeff;
}

// ^https://[^\s]+$
bool https_url_pattern(std::string_view s) {
  // The prefix is 8 characters long, so a size of 8 means nothing follows it, which the pattern's
  // + forbids.
  if (!s.starts_with("https://") || s.size() == 8) return false;
  // The loop has no step of its own because next_code_point advances pos by one to four bytes.
  // Whole code points are needed since spaces such as U+00A0 or U+3000 take several bytes.
  for (std::size_t pos = 8; pos < s.size();) {
    if (is_ecmascript_space(next_code_point(s, pos))) return false;
  }
  return true;
}

// ^[a-z0-9.+-]+/[a-z0-9.+-]+$
bool media_type_pattern(std::string_view s) {
  const auto part = [](std::string_view p) {
    return !p.empty() && std::ranges::all_of(p, [](char c) {
      return is_lower(c) || is_digit(c) || one_of(c, ".+-");
    });
  };
  // Splitting at the first slash is enough: a second one lands in the right-hand part, whose
  // character set has no slash, so "a/b/c" fails.
  const auto slash = s.find('/');
  return slash != std::string_view::npos && part(s.substr(0, slash)) && part(s.substr(slash + 1));
}

// (0|[1-9][0-9]*) at `pos`.
bool version_number(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || !is_digit(s[pos])) return false;
  // A leading zero ends the number at once. In "1.02.3" the second number stops after 0, and the
  // caller then finds 2 where it needs a dot, so padded numbers are refused.
  if (s[pos++] == '0') return true;
  while (pos < s.size() && is_digit(s[pos]))
    ++pos;
  return true;
}

// (\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$ from `pos`.
bool build_metadata_to_end(std::string_view s, std::size_t pos) {
  if (pos == s.size()) return true;
  // Only a plus sign may follow the third number, so a pre-release suffix as in "1.0.0-rc" is
  // refused.
  if (s[pos] != '+') return false;
  std::string_view rest = s.substr(pos + 1);
  while (true) {
    const auto dot = rest.find('.');
    // With no dot left, dot is npos and substr takes all that remains, which makes this the last
    // identifier.
    const std::string_view identifier = rest.substr(0, dot);
    // The empty test refuses "+", "+a." and "+a..b", since each of them leaves an identifier with
    // no characters.
    if (identifier.empty() ||
        !std::ranges::all_of(identifier, [](char c) { return is_alnum(c) || c == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(\+...)?$
bool semantic_version_pattern(std::string_view s) {
  std::size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    // A dot is required before the second and third numbers only; pos moves past it as part of the
    // test.
    if (k > 0 && (pos >= s.size() || s[pos++] != '.')) return false;
    if (!version_number(s, pos)) return false;
  }
  return build_metadata_to_end(s, pos);
}

// ^1\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(\+...)?$
bool schema_version_1_pattern(std::string_view s) {
  // The dot in the prefix matters: without it "10.0.0" would pass as major version 1.
  return s.starts_with("1.") && semantic_version_pattern(s);
}

// ^[A-Za-z0-9._~-]+(/[A-Za-z0-9._~-]+)*$
bool inventory_path_pattern(std::string_view s) {
  // True while the current segment has no characters yet. Starting as true refuses an empty text
  // and a leading slash, the test at each slash refuses "a//b", and the final return refuses a
  // trailing slash.
  bool segment_empty = true;
  for (const char c : s) {
    if (c == '/') {
      if (segment_empty) return false;
      segment_empty = true;
    } else if (is_alnum(c) || one_of(c, "._~-")) {
      segment_empty = false;
    } else {
      return false;
    }
  }
  return !segment_empty;
}

using Matcher = bool (*)(std::string_view);
// Ties the exact text of a schema pattern to the function that implements it. The two must agree,
// as nothing derives one from the other.
struct KnownPattern {
  std::string_view pattern;
  Matcher matcher;
};
// The texts are compared as they stand after JSON and C++ escapes are undone, so "\\s" here
// matches a schema string that holds a backslash and an s. A pattern added to the schema, or
// changed by a single character, needs an entry here or compile refuses the schema.
constexpr std::array kPatterns = {
    KnownPattern{"^[A-Za-z0-9][A-Za-z0-9._-]*$", &identifier_pattern},
    KnownPattern{"^[a-z][a-z0-9._-]*$", &capability_name_pattern},
    KnownPattern{"^[a-f0-9]{64}$", &digest_pattern},
    KnownPattern{"^https://[^\\s]+$", &https_url_pattern},
    KnownPattern{"^[a-z0-9.+-]+/[a-z0-9.+-]+$", &media_type_pattern},
    KnownPattern{"^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
                 "(\\+[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$",
                 &semantic_version_pattern},
    KnownPattern{"^1\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(\\+[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$",
                 &schema_version_1_pattern},
    KnownPattern{"^[A-Za-z0-9._~-]+(/[A-Za-z0-9._~-]+)*$", &inventory_path_pattern},
};

Matcher find_pattern(std::string_view pattern) {
  for (const KnownPattern& known : kPatterns)
    if (known.pattern == pattern) return known.matcher;
  // A null result makes compilable refuse the schema, which is why valid_string can call the
  // matcher without testing it.
  return nullptr;
}

// ---- Numbers and equality as JSON Schema sees them. ----

long double number_of(const JsonValue& v) {
  // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and those
  // above the int64_t maximum would not survive the signed read below.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

// Every 64-bit integer and every double is exact in x86's 64-bit-mantissa long double, so
// this compares by mathematical value.
bool schema_equal(const JsonValue& a, const JsonValue& b) {
  // Numbers are handled before the type comparison because 1 and 1.0 are stored as different types
  // yet count as equal in JSON Schema.
  if (a.is_number() && b.is_number()) return number_of(a) == number_of(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!schema_equal(a[k], b[k])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes and unique keys, finding each key of a in b is enough to prove that the key
    // sets are the same; order plays no part.
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !schema_equal(value, *other)) return false;
    }
    return true;
  }
  // Strings, booleans and null are left here, where the library's own equality is sufficient.
  return a == b;
}

bool has_type(const JsonValue& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    // A float with no fractional part counts as an integer, so 2.0 passes and 2.5 does not.
    return v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>();
  }
  return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
// character: "é" is c3 a9 and counts as 1. Schema lengths are in characters, not bytes.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(
      s, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// A key outside this list makes compilable refuse the schema, so a constraint cannot be ignored
// unnoticed. Several entries, such as "title" and "contentEncoding", are accepted but have no
// effect on validation. Keep the array size equal to the number of entries: a larger size would
// add empty strings and so admit an empty key.
constexpr std::array<std::string_view, 26> kKeywords = {"$schema",
                                                        "$id",
                                                        "$defs",
                                                        "$ref",
                                                        "title",
                                                        "description",
                                                        "type",
                                                        "const",
                                                        "enum",
                                                        "properties",
                                                        "required",
                                                        "additionalProperties",
                                                        "items",
                                                        "minItems",
                                                        "maxItems",
                                                        "uniqueItems",
                                                        "minLength",
                                                        "maxLength",
                                                        "pattern",
                                                        "minimum",
                                                        "maximum",
                                                        "oneOf",
                                                        "anyOf",
                                                        "format",
                                                        "contentEncoding",
                                                        "$comment"};

// ---- The interpreter. ----

class Validation {
 public:
  // Only a reference to the root is kept, so the schema must outlive this object. The root is
  // needed because references are looked up in its "$defs" however deep the current subschema is.
  explicit Validation(const JsonValue& root) : root_(root) {}

  // Expects a schema that compilable has accepted. Keywords are independent tests joined by "and",
  // and an absent keyword puts no limit on the value.
  bool valid(const JsonValue& schema, const JsonValue& v) const {
    if (schema.is_boolean()) return schema.get<bool>();
    // A reference does not replace its neighbours: the keywords beside "$ref" are still checked
    // after the target has accepted the value.
    if (const auto ref = schema.find("$ref"); ref != schema.end()) {
      if (!valid(resolve(ref->get_ref<const std::string&>()), v)) return false;
    }
    if (const auto type = schema.find("type"); type != schema.end()) {
      // "type" may be one name or a list of names, and one match in the list is enough.
      if (type->is_string()) {
        if (!has_type(v, type->get_ref<const std::string&>())) return false;
      } else if (std::ranges::none_of(*type, [&](const JsonValue& t) {
                   return has_type(v, t.get_ref<const std::string&>());
                 })) {
        return false;
      }
    }
    if (const auto c = schema.find("const"); c != schema.end() && !schema_equal(*c, v))
      return false;
    if (const auto e = schema.find("enum"); e != schema.end()) {
      // An empty list matches nothing, so it refuses every value.
      if (std::ranges::none_of(*e, [&](const JsonValue& x) { return schema_equal(x, v); }))
        return false;
    }
    // Keywords for one kind of value say nothing about the others: "minimum" beside a string value
    // is skipped, and it takes "type" to refuse the string.
    if (v.is_number() && !valid_number(schema, v)) return false;
    if (v.is_string() && !valid_string(schema, v.get_ref<const std::string&>())) return false;
    if (v.is_array() && !valid_array(schema, v)) return false;
    if (v.is_object() && !valid_object(schema, v)) return false;
    if (const auto any = schema.find("anyOf"); any != schema.end()) {
      if (std::ranges::none_of(*any, [&](const JsonValue& s) { return valid(s, v); })) return false;
    }
    if (const auto one = schema.find("oneOf"); one != schema.end()) {
      // Each branch is tried, since a second match must turn the result into a failure; anyOf
      // above can stop at the first match.
      if (std::ranges::count_if(*one, [&](const JsonValue& s) { return valid(s, v); }) != 1)
        return false;
    }
    return true;
  }

  // Returns a pointer into the root schema, or null when the target does not exist or the
  // reference has another form. The text after the prefix is taken whole as one key, so
  // "#/$defs/a/b" looks for a definition named "a/b".
  const JsonValue* try_resolve(std::string_view ref) const {
    constexpr std::string_view prefix = "#/$defs/";
    if (!ref.starts_with(prefix)) return nullptr;
    const auto defs = root_.find("$defs");
    if (defs == root_.end() || !defs->is_object()) return nullptr;
    const auto found = defs->find(ref.substr(prefix.size()));
    return found == defs->end() ? nullptr : &*found;
  }

 private:
  // The dereference depends on compilable having found a target for each "$ref" beforehand.
  const JsonValue& resolve(std::string_view ref) const { return *try_resolve(ref); }

  static bool valid_number(const JsonValue& schema, const JsonValue& v) {
    // Both sides go through number_of, so an integer bound and a float value compare by value.
    // Bounds are inclusive: a value equal to the minimum passes.
    if (const auto m = schema.find("minimum"); m != schema.end() && number_of(v) < number_of(*m))
      return false;
    if (const auto m = schema.find("maximum"); m != schema.end() && number_of(v) > number_of(*m))
      return false;
    return true;
  }

  static bool valid_string(const JsonValue& schema, const std::string& s) {
    // Lengths first: the pattern only ever meets text the length bounds let through.
    const std::size_t length = code_points(s);
    if (const auto m = schema.find("minLength");
        m != schema.end() && length < m->get<std::uint64_t>())
      return false;
    if (const auto m = schema.find("maxLength");
        m != schema.end() && length > m->get<std::uint64_t>())
      return false;
    if (const auto p = schema.find("pattern");
        p != schema.end() && !find_pattern(p->get_ref<const std::string&>())(s))
      return false;
    if (const auto f = schema.find("format"); f != schema.end()) {
      // compilable admits just these two format names, so there is no third case to handle here.
      const std::string& format = f->get_ref<const std::string&>();
      if (format == "uri" && !is_uri_format(s)) return false;
      if (format == "date-time" && !is_date_time_format(s)) return false;
    }
    return true;
  }

  bool valid_array(const JsonValue& schema, const JsonValue& v) const {
    if (const auto m = schema.find("minItems");
        m != schema.end() && v.size() < m->get<std::uint64_t>())
      return false;
    if (const auto m = schema.find("maxItems");
        m != schema.end() && v.size() > m->get<std::uint64_t>())
      return false;
    // Compares each pair, so the work grows with the square of the array's length; testing
    // "maxItems" earlier keeps over-long arrays out of this loop. schema_equal decides, which
    // makes [1, 1.0] a duplicate.
    if (const auto u = schema.find("uniqueItems"); u != schema.end() && u->get<bool>()) {
      for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = i + 1; j < v.size(); ++j)
          if (schema_equal(v[i], v[j])) return false;
    }
    if (const auto items = schema.find("items"); items != schema.end()) {
      if (std::ranges::any_of(v, [&](const JsonValue& e) { return !valid(*items, e); }))
        return false;
    }
    return true;
  }

  bool valid_object(const JsonValue& schema, const JsonValue& v) const {
    if (const auto required = schema.find("required"); required != schema.end()) {
      for (const JsonValue& name : *required)
        if (!v.contains(name.get_ref<const std::string&>())) return false;
    }
    if (const auto properties = schema.find("properties"); properties != schema.end()) {
      for (const auto& [name, sub] : properties->items()) {
        const auto member = v.find(name);
        // A property that is absent passes here, as only "required" demands presence.
        if (member != v.end() && !valid(sub, *member)) return false;
      }
    }
    return true;  // additionalProperties is always true
  }

  const JsonValue& root_;
};

bool is_count(const JsonValue& v) {
  // Tests for a value stored as an unsigned integer, so -1 and 3.0 are refused. valid_string and
  // valid_array rely on this when they read the limits as uint64_t.
  return v.is_number_unsigned();
}

// Whether `schema` uses only what Validation can run, references included.
bool compilable(const Validation& validation, const JsonValue& schema) {
  if (schema.is_boolean()) return true;
  if (!schema.is_object()) return false;
  // Recursion follows the nesting of the schema and does not enter reference targets, so
  // definitions that refer to each other do not make it loop.
  for (const auto& [key, value] : schema.items()) {
    if (std::ranges::find(kKeywords, key) == kKeywords.end()) return false;
    bool ok = true;
    if (key == "$ref") {
      // Only the existence of the target is tested here. Its content is checked when the walk from
      // the root reaches "$defs".
      ok = value.is_string() && validation.try_resolve(value.get_ref<const std::string&>());
    } else if (key == "$defs" || key == "properties") {
      // Only the values are subschemas; the keys are names chosen by the schema and are not held
      // against the keyword list.
      ok = value.is_object() && std::ranges::all_of(value.items(), [&](const auto& entry) {
             return compilable(validation, entry.value());
           });
    } else if (key == "items") {
      ok = compilable(validation, value);
    } else if (key == "oneOf" || key == "anyOf") {
      // An empty list is refused, as no value could ever satisfy it.
      ok =
          value.is_array() && !value.empty() &&
          std::ranges::all_of(value, [&](const JsonValue& s) { return compilable(validation, s); });
    } else if (key == "type") {
      const auto known = [](const JsonValue& t) {
        return t.is_string() &&
               std::string_view("null boolean object array number string integer")
                       .find(t.get_ref<const std::string&>()) != std::string_view::npos;
      };
      ok = known(value) || (value.is_array() && std::ranges::all_of(value, known));
    } else if (key == "enum" || key == "required") {
      ok = value.is_array() && (key == "enum" || std::ranges::all_of(value, [](const JsonValue& n) {
                                  return n.is_string();
                                }));
    } else if (key == "additionalProperties") {
      // Only true is accepted. valid_object does not look at members that "properties" leaves out,
      // so a schema that restricts them must not compile.
      ok = value.is_boolean() && value.get<bool>();
    } else if (key == "uniqueItems") {
      ok = value.is_boolean();
    } else if (key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength") {
      ok = is_count(value);
    } else if (key == "minimum" || key == "maximum") {
      ok = value.is_number();
    } else if (key == "pattern") {
      ok = value.is_string() && find_pattern(value.get_ref<const std::string&>()) != nullptr;
    } else if (key == "format") {
      ok = value.is_string() && (value.get_ref<const std::string&>() == "uri" ||
                                 value.get_ref<const std::string&>() == "date-time");
    }
    if (!ok) return false;
  }
  return true;
}

// ---- Formats. ----

bool is_unreserved(char c) {
  return is_alnum(c) || one_of(c, "-._~");
}
bool is_sub_delim(char c) {
  return one_of(c, "!$&'()*+,;=");
}

// Characters of `s` from `pos` that are `allowed` or a %XX escape, up to the first other one.
template <class Allowed>
void skip_uri_chars(std::string_view s, std::size_t& pos, Allowed allowed) {
  // Stops at the first character it cannot take and reports no error; callers learn of a failure
  // by comparing pos with the end they expected. A broken escape such as "%4" or "%zz" leaves pos
  // on the percent sign.
  while (pos < s.size()) {
    if (s[pos] == '%') {
      if (pos + 2 >= s.size() || !is_hex_digit(s[pos + 1]) || !is_hex_digit(s[pos + 2])) return;
      pos += 3;
    } else if (allowed(s[pos])) {
      ++pos;
    } else {
      return;
    }
  }
}

bool is_pchar(char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
}

// 0 to 255 in one to three digits (leading zeros allowed, as URI parsers commonly take them).
bool is_dec_octet(std::string_view s) {
  // The limit of three digits also keeps std::stoi below from overflowing, and the digit test
  // keeps it from throwing on other text.
  if (s.empty() || s.size() > 3 || !std::ranges::all_of(s, is_digit)) return false;
  return std::stoi(std::string(s)) <= 255;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const auto dot = s.find('.');
    // An empty part fails in is_dec_octet, so "1..2.3" and "1.2.3." are both refused.
    if (!is_dec_octet(s.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// RFC 4291 text: eight groups, or fewer around one "::", the last two may be an IPv4 address.
bool is_ipv6(std::string_view s) {
  const auto gap = s.find("::");
  // Searching from gap + 1 lets the matches overlap, so ":::" is refused as well as two separate
  // gaps.
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos)
    return false;
  // Adds the groups of one side to count. An empty side is valid, as in "::1" or "fe80::", and an
  // empty text without a gap then fails on the count of 8.
  const auto groups = [](std::string_view part, int& count, bool may_end_in_ipv4) {
    if (part.empty()) return true;
    while (true) {
      const auto colon = part.find(':');
      const std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && may_end_in_ipv4 && group.find('.') != group.npos) {
        if (!is_ipv4(group)) return false;
        count += 2;
        return true;
      }
      if (group.empty() || group.size() > 4 || !std::ranges::all_of(group, is_hex_digit))
        return false;
      ++count;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  int count = 0;
  if (gap == std::string_view::npos) return groups(s, count, true) && count == 8;
  // The IPv4 form is allowed only at the very end of the address, so the side before the gap may
  // not use it. The limit is 7 because "::" must stand for at least one group.
  return groups(s.substr(0, gap), count, false) && groups(s.substr(gap + 2), count, true) &&
         count <= 7;
}

bool is_ip_literal(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const auto dot = s.find('.');
    // The dot must be at index 2 or later so that at least one hex digit stands between the v and
    // the dot, as in "v1.x".
    if (dot == std::string_view::npos || dot < 2) return false;
    const std::string_view hex = s.substr(1, dot - 1);
    const std::string_view rest = s.substr(dot + 1);
    return std::ranges::all_of(hex, is_hex_digit) && !rest.empty() &&
           std::ranges::all_of(
               rest, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
  }
  return is_ipv6(s);
}

int two_digits(std::string_view s, std::size_t at) {
  // The caller must have confirmed both digits with digits_at, since neither bounds nor characters
  // are checked here.
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool digits_at(std::string_view s, std::size_t at, std::size_t count) {
  // The length test comes first so that the iterators formed after it stay inside the text.
  return at + count <= s.size() &&
         std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                     s.begin() + static_cast<std::ptrdiff_t>(at + count), is_digit);
}

}  // namespace

bool is_uri_format(std::string_view s) {
  // scheme ":"
  if (s.empty() || !is_alnum(s[0]) || is_digit(s[0])) return false;
  std::size_t pos = 1;
  while (pos < s.size() && (is_alnum(s[pos]) || one_of(s[pos], "+-.")))
    ++pos;
  if (pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (s.substr(pos).starts_with("//")) {
    pos += 2;
    std::size_t end = pos;
    // The authority ends at the first slash, question mark or hash, or at the end of the text.
    while (end < s.size() && !one_of(s[end], "/?#"))
      ++end;
    std::string_view authority = s.substr(pos, end - pos);
    // User information ends at the first @. A second one is left in the host, where it is not an
    // allowed character, so the text fails.
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
      std::size_t p = 0;
      const std::string_view userinfo = authority.substr(0, at);
      skip_uri_chars(userinfo, p,
                     [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
      if (p != userinfo.size()) return false;
      authority.remove_prefix(at + 1);
    }
    // Holds the index of the colon before the port within authority; npos means there is no port.
    std::size_t port = std::string_view::npos;
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      // An address in brackets needs separate handling because its own colons would otherwise be
      // taken for the start of a port.
      if (close == std::string_view::npos || !is_ip_literal(authority.substr(1, close - 1)))
        return false;
      if (close + 1 < authority.size() && authority[close + 1] != ':') return false;
      port = close + 1 < authority.size() ? close + 1 : port;
    } else {
      std::size_t p = 0;
      skip_uri_chars(authority, p, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
      if (p < authority.size() && authority[p] != ':') return false;
      port = p < authority.size() ? p : port;
    }
    if (port != std::string_view::npos &&
        !std::all_of(authority.begin() + static_cast<std::ptrdiff_t>(port) + 1, authority.end(),
                     is_digit))
      return false;
    pos = end;
    // path-abempty
    skip_uri_chars(s, pos, [](char c) { return is_pchar(c) || c == '/'; });
  } else {
    // path-absolute or path-rootless (a "//" start was taken above); not empty.
    const std::size_t start = pos;
    skip_uri_chars(s, pos, [](char c) { return is_pchar(c) || c == '/'; });
    // Without an authority something must follow the scheme, so "mailto:" alone is refused.
    if (pos == start) return false;
  }
  const auto query_like = [](char c) { return is_pchar(c) || c == '/' || c == '?'; };
  if (pos < s.size() && s[pos] == '?') {
    ++pos;
    skip_uri_chars(s, pos, query_like);
  }
  if (pos < s.size() && s[pos] == '#') {
    ++pos;
    skip_uri_chars(s, pos, query_like);
  }
  // The skipping above stops quietly at a character it does not allow, so this comparison is what
  // refuses a space, a bad escape or a second hash.
  return pos == s.size();
}

bool is_date_time_format(std::string_view s) {
  // full-date "T" partial-time time-offset; "T" and "Z" may be lower case (RFC 3339 5.6).
  if (s.size() < 20 || !digits_at(s, 0, 4) || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' ||
      !digits_at(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits_at(s, 11, 2) ||
      s[13] != ':' || !digits_at(s, 14, 2) || s[16] != ':' || !digits_at(s, 17, 2))
    return false;
  // The four digits were confirmed above, so std::stoi can neither throw nor overflow.
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = two_digits(s, 5);
  const int day = two_digits(s, 8);
  // By the Gregorian rule 2024 and 2000 are leap years and 2100 is not, so 2100-02-29 is refused
  // below.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0))
    return false;
  // Index 19 is the first character after the seconds; the minimum length of 20 guarantees there
  // is one.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < s.size() && is_digit(s[pos]))
      ++pos;
    // A dot needs at least one digit after it; there is no upper limit on how many.
    if (pos == first) return false;
  }
  int offset_hours = 0;
  int offset_minutes = 0;
  int sign = 1;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    sign = s[pos] == '-' ? -1 : 1;
    // digits_at checks its own bounds, but the colon is read directly and needs the explicit size
    // test.
    if (!digits_at(s, pos + 1, 2) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits_at(s, pos + 4, 2))
      return false;
    offset_hours = two_digits(s, pos + 1);
    offset_minutes = two_digits(s, pos + 4);
    pos += 6;
  } else {
    return false;
  }
  // Refuses any text left over after the offset; the offset limits are needed before the values
  // are used in the UTC arithmetic below.
  if (pos != s.size() || offset_hours > 23 || offset_minutes > 59) return false;
  const int hour = two_digits(s, 11);
  const int minute = two_digits(s, 14);
  const int second = two_digits(s, 17);
  // A second of 60 fails this test and goes on to the UTC check.
  if (hour <= 23 && minute <= 59 && second <= 59) return true;
  // A leap second is 23:59:60 in UTC.
  const int utc_minute = minute - offset_minutes * sign;
  // Takes one hour off when the minutes fell below zero. For 05:29:60+05:30 the minute is 29 - 30
  // = -1 and the hour 5 - 5 - 1 = -1, which stands for 23:59 of the previous UTC day; that is why
  // -1 is accepted beside 23 and 59. For 15:59:60-08:00 they are 59 and 23 directly.
  const int utc_hour = hour - offset_hours * sign - (utc_minute < 0 ? 1 : 0);
  return (utc_hour == 23 || utc_hour == -1) && (utc_minute == 59 || utc_minute == -1) &&
         second <= 60;
}

std::optional<JsonSchema> JsonSchema::compile(JsonValue schema) {
  // The schema moves to its final place before the check, and the same shared pointer then goes
  // into the result, so nothing is copied between checking and use.
  auto owned = std::make_shared<const JsonValue>(std::move(schema));
  if (!compilable(Validation(*owned), *owned)) return std::nullopt;
  return JsonSchema(std::move(owned));
}

bool JsonSchema::valid(const JsonValue& instance) const {
  // A Validation holds just a reference, so making one per call costs little and no state is
  // carried from one call to the next.
  return Validation(*schema_).valid(*schema_, instance);
}

const JsonSchema& capability_set_schema() {
  // Runs once, on the first call; C++ makes other threads that arrive meanwhile wait for it. Later
  // calls return the same object.
  static const JsonSchema schema = [] {
    auto value = base::json::read_json_bytes<JsonValue>(capability_set_schema_text());
    if (!value) {
      std::fputs("shared schema\n", stderr);
      std::abort();
    }
    auto compiled = JsonSchema::compile(std::move(*value));
    // Reached when the text is sound JSON but uses a keyword, pattern or format that compilable
    // refuses. A schema edit that goes beyond the interpreter therefore ends the process at the
    // first use of this function.
    if (!compiled) {
      std::fputs("valid shared schema\n", stderr);
      std::abort();
    }
    return std::move(*compiled);
  }();
  return schema;
}

}  // namespace korvel::server::capability_knowledge
