// Writes local headers, the central directory and its end record (APPNOTE 4.3); zlib gives
// the CRC-32 and the raw deflate stream.
#include "zip_archive.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <limits>
#include <optional>
#include <string_view>

namespace korvel::standins::wevra {
namespace {

// Builds the archive in one pass: each entry's local header, path and packed data go to `out`,
// while its central record gathers in `directory`, which is appended at the end with the closing
// record. Each entry is compressed before its header is written, so CRC and sizes are already
// known and no trailing data descriptor is needed.
constexpr std::uint16_t kVersionNeeded = 20;                             // 2.0
// The high byte names Unix as the host, which tells readers to take file modes from the external
// attributes.
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20;                 // Unix, 2.0
constexpr std::uint16_t kDosTime = 0;                                    // 00:00:00
// The year since 1980 starts at bit 9, the month at bit 5, the day at bit 0: 46 << 9 | 32 | 1 =
// 0x5C21.
constexpr std::uint16_t kDosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;  // 2026-01-01

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first, and put16 writes the low byte first, so 0x04034b50 comes out as 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kDeflate = 8;

// The raw deflate stream of `bytes` (no zlib header: ZIP wants method 8 bare).
std::optional<std::string> deflate_raw(std::string_view bytes) {
  z_stream stream{};
  // Negative window bits select the raw format, here with a 32 KiB window.
  if (::deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // The worst-case size lets a single Z_FINISH call complete; any status but Z_STREAM_END counts
  // as failure.
  std::string out(::deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = ::deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  ::deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

base::Result<std::string> make_zip(std::span<const ZipEntry> entries) {
  // 0xffff itself is the ZIP64 marker, so 65534 entries is the most accepted.
  if (entries.size() >= 0xffff) return base::fail("ZIP_TOO_LARGE");
  std::string out;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    // `out.size()` is tested too because it becomes this entry's 32-bit offset.
    if (entry.bytes.size() >= kMax32 || entry.path.size() >= 0xffff || out.size() >= kMax32)
      return base::fail("ZIP_TOO_LARGE");
    const auto crc = static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(entry.bytes.data()), entry.bytes.size()));
    const auto size = static_cast<std::uint32_t>(entry.bytes.size());
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto packed = deflate_raw(entry.bytes);
    if (!packed) return base::fail("ZIP_FAILED");
    const auto packed_size = static_cast<std::uint32_t>(packed->size());

    put32(out, 0x04034b50);
    put16(out, kVersionNeeded);
    put16(out, 0);  // flags
    put16(out, kDeflate);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, packed_size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(entry.path.size()));
    put16(out, 0);  // no extra field
    out += entry.path;
    out += *packed;

    put32(directory, 0x02014b50);
    put16(directory, kVersionMadeBy);
    put16(directory, kVersionNeeded);
    put16(directory, 0);  // flags
    put16(directory, kDeflate);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, packed_size);
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(entry.path.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits: 0755 becomes 0100755, or 0x81ED, and is stored as
    // 0x81ED0000.
    put32(directory, (S_IFREG | (entry.mode & 07777)) << 16);
    put32(directory, offset);
    directory += entry.path;
  }
  // Bounding the sum also bounds the directory's size and offset, both narrowed to 32 bits below.
  if (out.size() + directory.size() >= kMax32) return base::fail("ZIP_TOO_LARGE");
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the directory
  // Written twice, as the count on this disk and the total, equal in a single-disk archive.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);  // comment
  return out;
}

}  // namespace korvel::standins::wevra
