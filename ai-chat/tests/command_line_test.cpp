// The chat program's command line: "--version" anywhere, the first "--data-dir" with a value,
// and the default data directory from XDG_DATA_HOME (only a non-empty absolute one counts) or
// HOME.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/chat/shell/command_line.hpp"

namespace korvel::chat::shell {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, VersionAnywhere) {
  struct Case {
    Args args;
    bool version;
  };
  const Case cases[] = {
      {{"--version"}, true},
      {{"--data-dir", "/d", "--version"}, true},
      {{"--version", "--data-dir", "/d"}, true},
      {{"--data-dir", "--version"}, true},
      {{}, false},
      {{"--versions", "-version", "version"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(asks_for_version(c.args), c.version) << testing::PrintToString(c.args);
}

TEST(CommandLine, DataDirectory) {
  struct Case {
    Args args;
    const char* xdg;
    const char* home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      // Given: exactly as written, the first one counts, whatever the environment says.
      {{"--data-dir", "rel/dir"}, "/x", "/h", "rel/dir"},
      {{"--data-dir", "/a", "--data-dir", "/b"}, nullptr, nullptr, "/a"},
      {{"other", "--data-dir", "/a"}, "/x", "/h", "/a"},
      // As the last argument it is no choice: the default.
      {{"--data-dir"}, "/x", "/h", "/x/korvel-ai-chat"},
      // XDG_DATA_HOME over HOME; empty or relative counts as unset.
      {{}, "/x", "/h", "/x/korvel-ai-chat"},
      {{}, "", "/h", "/h/.local/share/korvel-ai-chat"},
      {{}, "relative", "/h", "/h/.local/share/korvel-ai-chat"},
      {{}, nullptr, "/h", "/h/.local/share/korvel-ai-chat"},
      {{}, nullptr, nullptr, ".local/share/korvel-ai-chat"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_data_directory(c.args, c.xdg, c.home), c.expected)
        << testing::PrintToString(c.args) << " XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
}

}  // namespace
}  // namespace korvel::chat::shell
