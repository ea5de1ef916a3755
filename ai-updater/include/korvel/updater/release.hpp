// Releases of the server as the maker's release service describes them: the manifest
// (`Release`), its signed wrapping (`SignedRelease`), release version texts and their one
// order, the built-in release key, and the checks by which a manifest is accepted. The
// server decides what it offers with these checks and the updater proves a release with the
// same ones before it installs it, so the two cannot disagree.
//
// Failures are the upper-case code texts alone ("UPDATE_VERSION_INVALID",
// "UPDATE_CHANNEL_INVALID", "UPDATE_TARGET_INVALID", "UPDATE_RELEASE_INVALID",
// "UPDATE_DOWNGRADE_REFUSED", "UPDATE_KEY_INVALID", "UPDATE_SIGNATURE_INVALID",
// "UPDATE_MANIFEST_TOO_LARGE", "UPDATE_MANIFEST_INVALID",
// "UPDATE_MANIFEST_SIGNATURE_INVALID", "UPDATE_PACKAGE_UNSAFE", "UPDATE_PACKAGE_READ_FAILED",
// "UPDATE_PACKAGE_INTEGRITY"); callers attach what they need. Plain values and pure functions
// (verify_package reads the package file): any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/crypto/minisign.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/core/semver.hpp"

namespace korvel::updater {

template <class T>
using Checked = std::expected<T, std::string>;

// The one target this program asks for, and the other one the contract knows.
inline constexpr std::string_view linux_target = "linux-x86_64-deb";
inline constexpr std::string_view windows_target = "windows-x86_64";

inline constexpr std::size_t release_version_limit = 96;
inline constexpr std::size_t manifest_text_limit = 32768;
inline constexpr std::size_t signature_text_limit = 16384;

// A release manifest: twelve fields, all required, none unknown.
struct Release {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string version;
  std::string channel;
  std::string target;
  std::string package_format;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;  // the package's minisign signature text
  std::uint32_t minimum_updater_protocol = 0;
  std::uint32_t configuration_schema = 0;
  bool rollback_compatible = false;

  friend bool operator==(const Release&, const Release&) = default;
};

// The manifest bytes as standard base64 and the minisign signature text over them.
struct SignedRelease {
  std::string manifest;
  std::string signature;

  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// A release version: Semantic Versioning 2.0.0, at most 96 bytes, none of "/", "?", "#",
// "%", "\", space, CR or LF (so it may stand in a URL path as it is).
using ReleaseVersion = core::SemVer;

Checked<ReleaseVersion> parse_release_version(std::string_view text);

// The release version order: precedence, then the build part identifier by identifier
// (none lowest; numeric below alphanumeric; numeric by value, fewer leading zeros lower;
// alphanumeric in byte order; a matching shorter list lower). Equal only for equal texts.
std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// "stable" or "development".
Checked<void> validate_channel(std::string_view channel);

// The release is newer than the installed version, and no pre-release on "stable".
Checked<void> check_release_upgrade(const Release& release, std::string_view installed_version,
                                    std::string_view channel);

// The built-in key text of the build (base64 of a minisign public-key file and a line feed).
std::string_view built_in_release_key();
// A key text in that form read as a key; "UPDATE_KEY_INVALID".
Checked<base::crypto::MinisignPublicKey> parse_release_public_key(std::string_view text);
// The built-in key, decoded afresh.
Checked<base::crypto::MinisignPublicKey> load_release_key();

// A signature text (base64 of a minisign signature file, surrounding white space allowed);
// "UPDATE_SIGNATURE_INVALID".
Checked<base::crypto::MinisignSignature> parse_release_signature(std::string_view text);

// The manifest's fields against the contract for `expected_target`.
Checked<void> validate_release(const Release& release, std::string_view expected_target);

// Size, base64, signature by `key` over the decoded bytes (prehashed only), then the bytes
// read as a `Release`, then `validate_release`; the verified release.
Checked<Release> verify_manifest(const SignedRelease& signed_release,
                                 const base::crypto::MinisignPublicKey& key,
                                 std::string_view expected_target);

// Proves a downloaded or cached package in one pass: the release's signature must be a
// prehashed one by `key` (checked before the file is opened), the file a regular file with
// one link not reached through a final link ("UPDATE_PACKAGE_UNSAFE"), read in blocks of
// 64 KiB (interrupted reads retried; "UPDATE_PACKAGE_READ_FAILED") that feed SHA-256 and the
// minisign check at once; reading stops at the first byte beyond `size`. Then the signature
// ("UPDATE_SIGNATURE_INVALID"), the length and the SHA-256 ("UPDATE_PACKAGE_INTEGRITY"). Blocks
// its thread while it reads.
Checked<void> verify_package(const std::filesystem::path& package, const Release& release,
                             const base::crypto::MinisignPublicKey& key);

// The strict reading of manifest bytes.
base::json::JsonResult<Release> parse_release_json(std::string_view bytes);

// At most this many bytes of a cached `release.json` are read.
inline constexpr std::size_t signed_release_read_limit = 65536;
// A cached `release.json` (closed on every path): the two texts exactly as the service sent
// them; the caller reports a failure as UPDATE_CACHE_INVALID.
base::json::JsonResult<SignedRelease> parse_signed_release_file(
    base::UniqueFd file, std::size_t limit = signed_release_read_limit);

}  // namespace korvel::updater

template <>
struct korvel::base::json::Record<korvel::updater::Release> {
  using R = korvel::updater::Release;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &R::schema_version),
                      required("product", &R::product), required("version", &R::version),
                      required("channel", &R::channel), required("target", &R::target),
                      required("package_format", &R::package_format), required("size", &R::size),
                      required("sha256", &R::sha256), required("signature", &R::signature),
                      required("minimum_updater_protocol", &R::minimum_updater_protocol),
                      required("configuration_schema", &R::configuration_schema),
                      required("rollback_compatible", &R::rollback_compatible));
};

template <>
struct korvel::base::json::Record<korvel::updater::SignedRelease> {
  using S = korvel::updater::SignedRelease;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("manifest", &S::manifest), required("signature", &S::signature));
};
