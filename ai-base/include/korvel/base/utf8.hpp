// UTF-8 well-formedness of byte strings. Record writers use it to refuse a text that their
// strict reader could not read back (a path taken from the file system may hold any bytes).
// Every reader of UTF-8 in the tree goes through `read_utf8_sequence`, so all of them agree
// on what is well-formed. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::base {

// The first sequence of a byte string under RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF.
struct Utf8Sequence {
  enum class Kind {
    well_formed,  // `length` (1 to 4) bytes encode one scalar value
    ill_formed,   // the first `length` bytes (1 to 3) are the maximal ill-formed subpart
    cut_off,      // all `length` bytes are a well-formed start that the text ends inside
  };
  Kind kind;
  std::size_t length;
};

// Reads the sequence at the start of `bytes`, which must not be empty.
Utf8Sequence read_utf8_sequence(std::string_view bytes);

// True when `bytes` is well-formed UTF-8: every sequence well-formed, none cut off. The
// empty text is well-formed.
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as the WHATWG Encoding standard does it: each maximal subpart of an
// ill-formed sequence becomes one U+FFFD, and the byte that broke a sequence is read again
// as the start of the next one. A byte order mark is kept.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace korvel::base
