#include "korvel/base/embedded_files.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

constexpr std::array<EmbeddedFile, 3> kFiles{{
    {"index.html", "<html>"},
    {"assets/app-1.js", "js"},
    {"assets/icons/a.svg", "<svg>"},
}};

TEST(EmbeddedFiles, PathsMatchBySegments) {
  struct Case {
    std::string path;
    const char* found;  // the bytes, or null for none
  };
  const Case cases[] = {
      {"index.html", "<html>"},
      {"assets/app-1.js", "js"},
      {"assets//app-1.js", "js"},
      {"/assets/./app-1.js", "js"},
      {"assets/app-1.js/", "js"},
      {"./assets/icons//./a.svg", "<svg>"},
      // Folders are no files; ".." is a segment of its own that names nothing.
      {"assets", nullptr},
      {"assets/", nullptr},
      {"assets/.", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"assets/../index.html", nullptr},
      {"assets/icons/../app-1.js", nullptr},
      {"..", nullptr},
      // Letter case and partial names count.
      {"Index.html", nullptr},
      {"assets/app-1.j", nullptr},
      {"assets/app-1.js.map", nullptr},
      {"index.html/x", nullptr},
  };
  for (const Case& c : cases) {
    const auto file = find_embedded_file(kFiles, c.path);
    if (c.found == nullptr) {
      EXPECT_FALSE(file) << c.path;
    } else {
      ASSERT_TRUE(file) << c.path;
      EXPECT_EQ(file->bytes, c.found) << c.path;
    }
  }
}

}  // namespace
}  // namespace korvel::base
