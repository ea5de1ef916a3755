/*
 * Checks how the console's embedded files get their content type and become HTTP responses. The
 * type depends on the path's text alone, so the first test needs no such file to exist. The second
 * follows index.html from the embedded table into a response, then asks for a path the table
 * lacks.
 */
#include "korvel/server/console/files.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvel::server::console {
namespace {

// The match is on the exact ending and its case: ".html" alone counts, while "html", "app.JS" and
// "app.js/" fall back to the binary type.
TEST(ConsoleFiles, ContentTypeBySuffix) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {"assets/app.js", "text/javascript; charset=utf-8"},
      {"assets/app.css", "text/css; charset=utf-8"},
      {"assets/icon.svg", "image/svg+xml"},
      {"assets/icon.png", "image/png"},
      {"assets/logo.webp", "image/webp"},
      {"assets/app.JS", "application/octet-stream"},
      {"assets/notices.json", "application/octet-stream"},
      {"assets/app.js/", "application/octet-stream"},
      {"html", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(content_type_of(path), type) << path;
}

TEST(ConsoleFiles, TheBuildIsEmbeddedAndServedFromWhereItLies) {
  const auto index = base::find_embedded_file(console_files(), "index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<div id=\"root\"></div>"), std::string_view::npos);
  const base::http::Response page = serve_embedded_file("index.html");
  EXPECT_EQ(page.status, boost::beast::http::status::ok);
  // Compares addresses, not contents: the response points at the embedded bytes, and a copy would
  // fail here.
  EXPECT_EQ(page.fixed_body.data(), index->bytes.data());
  EXPECT_TRUE(page.body.empty());
  EXPECT_EQ(page.body_size(), index->bytes.size());

  const base::http::Response missing = serve_embedded_file("assets/missing.js");
  EXPECT_EQ(missing.status, boost::beast::http::status::not_found);
  EXPECT_EQ(missing.body_size(), 0u);
  EXPECT_EQ(missing.headers.find(boost::beast::http::field::content_type), missing.headers.end());
}

}  // namespace
}  // namespace korvel::server::console
