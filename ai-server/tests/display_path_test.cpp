// The shown form of a path: repaired UTF-8 and no extended-length prefix.
#include "korvel/server/component_storage/display_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::server::component_storage {
namespace {

// Repair comes first, then the prefix is stripped: `\\?\` followed by a stray byte ends as the
// replacement character alone.
TEST(DisplayPath, Table) {
  struct Case {
    std::string name;
    std::string path;
    std::string shown;
  };
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  // ED cannot be followed by A0, so the surrogate's three bytes are each replaced, while F0 9F 98
  // is a valid start cut short and gives one. The UNC prefix leaves two backslashes behind;
  // without its closing backslash only `\\?\` is removed.
  const std::vector<Case> cases = {
      {"plain path", "/srv/models", "/srv/models"},
      {"empty", "", ""},
      {"non-ASCII kept", "/srv/mod\xC3\xA8les", "/srv/mod\xC3\xA8les"},
      {"stray byte", "/srv/\xFF/x", "/srv/" + bad + "/x"},
      // One replacement per maximal ill-formed subpart: a cut-off three-byte start is one.
      {"cut-off sequence", "/a\xE2\x82/b", "/a" + bad + "/b"},
      {"surrogate bytes", "/\xED\xA0\x80", "/" + bad + bad + bad},
      {"cut off at the end", "/a\xF0\x9F\x98", "/a" + bad},
      {"UNC prefix", R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
      {"UNC prefix alone", R"(\\?\UNC\)", R"(\\)"},
      {"UNC without its backslash", R"(\\?\UNC)", "UNC"},
      {"long prefix", R"(\\?\C:\models)", R"(C:\models)"},
      {"long prefix alone", R"(\\?\)", ""},
      {"prefix one character short", R"(\\?)", R"(\\?)"},
      {"prefix not at the start", R"(/x\\?\C:\)", R"(/x\\?\C:\)"},
      {"forward slashes are no prefix", "//?/UNC/server", "//?/UNC/server"},
      {"repaired then stripped", "\\\\?\\\xFF", bad},
  };
  // On POSIX a path keeps its bytes as given, so ill-formed sequences and backslashes reach the
  // function unchanged.
  for (const Case& c : cases)
    EXPECT_EQ(display_path(std::filesystem::path(c.path)), c.shown) << c.name;
}

}  // namespace
}  // namespace korvel::server::component_storage
