// The checks between a downloaded component package and an installed component.
// `verify_signature` proves that the file is the one the offer describes (size and SHA-256)
// and, except for "wevra-engine" offers, that it carries a prehashed minisign signature made
// with the built-in package key. "wevra-engine" packages carry no signature of their own:
// their digest is bound to the signed engine manifest the offer came from. `extract_package`
// opens the ZIP archive, proves that it holds exactly the offer's declared artifacts (and a
// `package.json` that repeats the offer's identity) and writes them, with their declared
// sizes, digests and modes, and `offer.json` into a staging folder.
//
// Free functions without state. `verify_signature` and `extract_package` block on the file
// system: callers run them on the blocking pool. Any number may run at once on different
// files; one staging folder belongs to one extraction. The rest are pure.
//
// Error codes (status in brackets):
//   "INTEGRITY_FAILED" (400)        the package's size or SHA-256 differs from the offer; an
//                                   entry's declared or actual size or its written SHA-256
//                                   differs from its artifact
//   "INVALID_SIGNATURE" (400)       the offer's signature is not base64, not UTF-8, not a
//                                   minisign signature, not prehashed, of another key, or false
//   "INVALID_PUBLIC_KEY" (503)      the built-in package key does not decode
//   "INVALID_ARTIFACT_MODE" (400)   a "wevra-engine" offer for "linux" lacks a mode, or its
//                                   executable is not 0755
//   "INVALID_PACKAGE" (400)         no readable ZIP archive; an entry that cannot be opened
//                                   (also: a method other than stored or deflate, encryption);
//                                   `package.json` over 1,048,576 bytes or not JSON; damaged
//                                   or cut-off entry data
//   "INVALID_PACKAGE_CONTENTS" (400) the entry count is not the artifact count (plus one for
//                                   `package.json`)
//   "PACKAGE_IDENTITY_MISSING" (400) no `package.json` where one is needed, or it cannot be
//                                   opened
//   "PACKAGE_IDENTITY_MISMATCH" (400) `package.json` differs from the offer's identity
//   "INVALID_PACKAGE_PATH" (400)    names equal but for case, a name the component path rule
//                                   refuses, a folder, link, device or set-id entry
//   "UNDECLARED_ARTIFACT" (400)     an entry no artifact declares
//   the offer rules' code (400)     the offer itself is invalid
//   storage errors                  "STORAGE_SPACE_EXHAUSTED" (507), "STORAGE_UNAVAILABLE" (500)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/base/crypto/minisign.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::installation {

// The largest `package.json` accepted, by its declared uncompressed size.
inline constexpr std::uint64_t kMaxPackageIdentityBytes = 1'048'576;

// Size and digest of the file at `package` against the offer, and its minisign signature
// unless the offer is of the "wevra-engine" distribution. The file is read once. A valid
// signature over a file of the wrong size or digest gives "INTEGRITY_FAILED"; a bad
// signature gives "INVALID_SIGNATURE" whatever the digest.
base::Result<void> verify_signature(const std::filesystem::path& package,
                                    const catalog::Offer& offer);

// Checks the archive at `package` against the offer and writes its artifacts and
// `offer.json` into `destination` (created with its parents, mode 0700). The destination is
// a fresh staging folder; on failure it holds whatever was written so far and the caller
// discards it.
base::Result<void> extract_package(const std::filesystem::path& package,
                                   const std::filesystem::path& destination,
                                   const catalog::Offer& offer);

// "INVALID_PACKAGE_PATH" (400) when an artifact is named "offer.json": the component's own
// offer file is written there after the artifacts, and one must not replace the other.
base::Result<void> check_artifacts_leave_offer_file(const catalog::Offer& offer);

// The build's package key: the standard base64 of a minisign public-key file and a line
// feed (defined in a source generated from the build setting).
std::string_view built_in_package_key();

// `text` in the form of built_in_package_key read as a key, or "INVALID_PUBLIC_KEY" (503).
base::Result<base::crypto::MinisignPublicKey> read_package_key(std::string_view text);
// read_package_key of the built-in key.
base::Result<base::crypto::MinisignPublicKey> package_public_key();

// The offer as its written form, without "download_url", "download_bytes", "sha256" and
// "signature": what `package.json` must hold.
base::json::JsonValue package_identity_value(const catalog::Offer& offer);

// The mode of an artifact that declares none: 0700 for the offer's executable (same path
// exactly), 0600 otherwise.
std::uint32_t artifact_file_mode(const catalog::Offer& offer, std::string_view path);

// The Unix mode of a ZIP entry from the host system of its "version made by" field and its
// external attributes: none for zero attributes; the upper 16 bits on Unix (3); on MS-DOS
// (0) 040775 for a folder (0x10) else 0100664, write bits cleared when read-only (0x01);
// none for any other host.
std::optional<std::uint32_t> zip_entry_unix_mode(std::uint8_t host_system,
                                                 std::uint32_t external_attributes);

// A failure met while reading an entry's data.
struct PackageReadFault {
  enum class Kind {
    invalid_data,    // a CRC or decompression failure
    unexpected_end,  // the archive ends inside the entry
    io,              // the package file could not be read
  };
  Kind kind = Kind::io;
  platform::IoError io = {};  // for Kind::io

  friend bool operator==(const PackageReadFault&, const PackageReadFault&) = default;
};

// "INVALID_PACKAGE" (400) for damaged or cut-off data, the storage error of `io` otherwise.
base::Error package_read_error(const PackageReadFault& fault);

}  // namespace korvel::server::installation
