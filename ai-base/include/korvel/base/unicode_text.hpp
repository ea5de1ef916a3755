// Unicode text rules shared by names, labels and paths: trimming of Unicode white space (the
// White_Space property, as ICU's u_isUWhiteSpace tells it), lengths in scalar values and the
// test for control characters. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvel::base {

// `text` without Unicode white space at either end. Trimming stops at a byte sequence that
// is not well-formed UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` without Unicode white space at its start; the end stays as it is.
std::string_view trim_start_unicode_white_space(std::string_view text);

// The words of `text`: the runs between Unicode white space, in order, none empty. A byte
// sequence that is not well-formed UTF-8 counts as part of a word.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Unicode scalar values in `text` (exact for well-formed UTF-8; otherwise every byte that is
// not a continuation byte counts one).
std::size_t count_scalar_values(std::string_view text);

// True when nothing of `text` is drawn: it holds only white space, default-ignorable code
// points (such as U+200B ZERO WIDTH SPACE) and format characters. The empty text is
// invisible; a byte sequence that is not well-formed UTF-8 is not (it shows as U+FFFD).
bool is_invisible_text(std::string_view text);

// True when `text` begins with a bidirectional control (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), which changes the order in which what follows it is shown.
bool starts_with_bidi_control(std::string_view text);

// True when `text` holds a control character: U+0000 to U+001F or U+007F to U+009F (the
// latter written C2 80 to C2 9F in UTF-8).
bool contains_control_character(std::string_view text);

}  // namespace korvel::base
