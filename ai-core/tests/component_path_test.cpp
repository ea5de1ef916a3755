// The relative-path rule of component files, one case per clause.
#include "korvel/core/component_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::core {
namespace {

// One path with its expected verdict; the name only labels a failure.
struct Case {
  std::string name;
  std::string path;
  bool accepted;
};

TEST(CheckPathComponent, Cases) {
  // Length is counted in bytes, and 511 is the longest accepted. The dot, space and device-name
  // rules apply to each component: "a /b" fails on its first, "dir/Con" on its second. Device
  // names ignore case and are compared up to the first dot, so "aux.tar.gz" counts as AUX while
  // CONSOLE is a different name. The NUL row passes its length explicitly, because a plain literal
  // would end at the NUL and test just "a".
  const std::vector<Case> cases = {
      {"plain file", "model.gguf", true},
      {"nested", "runtime/lib/libggml.so", true},
      {"non-ASCII letter", "mod\xC3\xA8le.bin", true},
      {"space inside", "a b/c d", true},
      {"511 bytes", std::string(511, 'a'), true},
      {"512 bytes", std::string(512, 'a'), false},
      {"empty", "", false},
      {"leading slash", "/etc/passwd", false},
      {"trailing slash", "a/", false},
      {"doubled slash", "a//b", false},
      {"dot component", "a/./b", false},
      {"dot-dot component", "a/../b", false},
      {"only dot-dot", "..", false},
      {"ends with dot", "a/b.", false},
      {"ends with space", "a /b", false},
      {"colon", "c:file", false},
      {"backslash", "a\\b", false},
      {"each of <>?*|\"", "a<b", false},
      {"greater", "a>b", false},
      {"question mark", "a?b", false},
      {"asterisk", "a*b", false},
      {"bar", "a|b", false},
      {"quote", "a\"b", false},
      {"NUL byte", std::string("a\0b", 3), false},
      {"tab", "a\tb", false},
      {"DEL", "a\x7F", false},
      {"U+0085", "a\xC2\x85", false},
      {"U+009F", "a\xC2\x9F", false},
      {"U+00A0 is no control", "a\xC2\xA0z", true},
      {"NUL with extension", "nul.txt", false},
      {"CON in a folder", "dir/Con", false},
      {"com1 lower case", "com1.log", false},
      {"LPT9", "LPT9", false},
      {"COM0 is allowed", "COM0", true},
      {"CONSOLE is allowed", "CONSOLE", true},
      {"AUX with two dots", "aux.tar.gz", false},
      {"name starting with a dot", ".hidden", true},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the results of those after it.
  for (const auto& c : cases)
    EXPECT_EQ(check_path_component(c.path), c.accepted) << c.name;
}

}  // namespace
}  // namespace korvel::core
