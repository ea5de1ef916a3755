/*
 * Looks up files in a given list by path and picks a content type from a path's ending. Paths are
 * compared segment by segment, so extra slashes and "." make no difference: "/a//./b" finds "a/b".
 */
#include "korvel/base/embedded_files.hpp"

#include <array>

namespace korvel::base {
namespace {

// One row of the ending-to-type table.
struct SuffixType {
  std::string_view suffix;
  std::string_view type;
};

// In the order they are tried.
constexpr std::array<SuffixType, 6> kSuffixTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".webp", "image/webp"},
}};

// Walks the segments of a path that count: not empty and not ".".
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path) { advance(); }

  bool done() const { return !current_; }
  // May be called only while done() is false, as it dereferences the optional.
  std::string_view current() const { return *current_; }
  void next() { advance(); }

 private:
  void advance() {
    current_.reset();
    // Loops until a segment counts or the path is used up. From "./b" it skips ".", then takes "b"
    // and leaves the rest empty. A ".." is not resolved; it is compared like a name.
    while (!rest_.empty()) {
      const std::size_t slash = rest_.find('/');
      const std::string_view segment = rest_.substr(0, slash);
      rest_ = slash == std::string_view::npos ? std::string_view() : rest_.substr(slash + 1);
      if (!segment.empty() && segment != ".") {
        current_ = segment;
        return;
      }
    }
  }

  std::string_view rest_;
  std::optional<std::string_view> current_;
};

bool same_segments(std::string_view stored, std::string_view asked) {
  Segments a(stored);
  Segments b(asked);
  for (; !a.done() && !b.done(); a.next(), b.next()) {
    if (a.current() != b.current()) return false;
  }
  // Both must be used up, or "a" would match "a/b".
  return a.done() && b.done();
}

}  // namespace

std::optional<EmbeddedFile> find_embedded_file(std::span<const EmbeddedFile> files,
                                               std::string_view path) {
  // The first match wins if two stored paths have the same segments.
  for (const EmbeddedFile& file : files) {
    if (same_segments(file.path, path)) return file;
  }
  return std::nullopt;
}

std::string_view embedded_file_type(std::string_view path) {
  for (const SuffixType& entry : kSuffixTypes) {
    // The comparison is case-sensitive, so "A.PNG" gets the fallback type.
    if (path.ends_with(entry.suffix)) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace korvel::base
