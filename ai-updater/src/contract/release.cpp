/*
 * Decides whether a release may be installed, from its version, its signed manifest and the bytes
 * of its package. verify_manifest checks the signature before it parses the manifest, then applies
 * validate_release; verify_package takes the fields of a Release as given and holds a file against
 * them, so the manifest has to be verified first. check_release_upgrade separately compares the
 * offered version with the installed one. No state is kept between calls, and a failed check
 * returns a fixed code as its error.
 */
#include "korvel/updater/release.hpp"

#include "korvel/updater/json_file.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <unistd.h>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/platform/fd_io.hpp"

namespace korvel::updater {
namespace {

// 250 MiB: 250 * 1024 * 1024 = 262144000 bytes.
constexpr std::uint64_t package_size_limit = 262144000;

std::unexpected<std::string> failure(std::string_view code) {
  return std::unexpected(std::string(code));
}

// Also true for an empty text, since all_of over nothing is true.
bool is_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty parts, so "a..b" gives three, while an empty text gives none. For the last part dot
// is npos, and npos - start is still large enough for substr to run to the end.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Two numeric identifiers of any length by value; on equal value fewer leading zeros lower.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, and equal lengths can be compared as
  // text, so no conversion can overflow. "007" against "10" becomes "7" against "10" and is less
  // by length; "1" against "01" ties on value and is less by the final size comparison. Zero
  // strips to an empty text, below every other value.
  const auto strip = [](std::string_view t) {
    const std::size_t first = t.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : t.substr(first);
  };
  const std::string_view va = strip(a);
  const std::string_view vb = strip(b);
  if (va.size() != vb.size()) return va.size() <=> vb.size();
  if (const auto order = va.compare(vb) <=> 0; order != 0) return order;
  return a.size() <=> b.size();
}

// Orders build metadata, which SemVer precedence ignores. A version without a build is below one
// with a build; otherwise parts are compared from the left, with a numeric part below a
// non-numeric one. "build.9" is below "build.10" because 9 < 10, and "build" is below "build.1"
// because the shorter list loses when all shared parts are equal.
std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
  const auto left = split_dots(a);
  const auto right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool ln = is_digits(left[i]);
    const bool rn = is_digits(right[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (ln && rn) {
      order = compare_numeric(left[i], right[i]);
    } else if (ln != rn) {
      order = ln ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = left[i].compare(right[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return left.size() <=> right.size();
}

// An empty result stands for an unknown target, which validate_release reports as
// UPDATE_TARGET_INVALID.
std::string_view package_format_of(std::string_view target) {
  if (target == linux_target) return "deb";
  if (target == windows_target) return "nsis";
  return {};
}

// Allowing a single spelling matters because verify_package compares the digest as text with the
// hasher's output.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Standard base64 in its one canonical form, its bytes required to be UTF-8.
std::optional<std::string> decode_utf8_base64(std::string_view text) {
  auto bytes = base::crypto::decode_base64_canonical(text);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// SemVer permits none of the forbidden characters; the explicit list keeps path and URL separators
// out of a version without relying on parse_semver. The length test runs first, which bounds the
// work that follows.
Checked<ReleaseVersion> parse_release_version(std::string_view text) {
  constexpr std::string_view forbidden = "/?#%\\ \r\n";
  if (text.size() > release_version_limit || text.find_first_of(forbidden) != text.npos)
    return failure("UPDATE_VERSION_INVALID");
  auto version = core::parse_semver(text);
  if (!version) return failure("UPDATE_VERSION_INVALID");
  return std::move(*version);
}

// Build metadata only breaks a tie in precedence: 1.2.0+2 is above 1.2.0+1, and both are above
// 1.2.0.
std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (const auto order = core::compare_precedence(a, b); order != 0) return order;
  return compare_build(a.build, b.build);
}

Checked<void> validate_channel(std::string_view channel) {
  if (channel == "stable" || channel == "development") return {};
  return failure("UPDATE_CHANNEL_INVALID");
}

Checked<void> check_release_upgrade(const Release& release, std::string_view installed_version,
                                    std::string_view channel) {
  if (auto valid = validate_channel(channel); !valid) return valid;
  const auto offered = parse_release_version(release.version);
  const auto installed = parse_release_version(installed_version);
  if (!offered || !installed) return failure("UPDATE_VERSION_INVALID");
  // An equal version is refused as well, not just a lower one. On stable a prerelease is refused
  // even when it is higher: from 1.0.0, the offer 1.1.0-beta.1 fails here but passes on
  // development.
  if (compare_release_versions(*offered, *installed) <= 0 ||
      (channel == "stable" && !offered->prerelease.empty()))
    return failure("UPDATE_DOWNGRADE_REFUSED");
  return {};
}

// There are two layers: the text is base64 of a whole minisign key file, and the decoded file is
// then parsed. Trimming lets the text end in a newline.
Checked<base::crypto::MinisignPublicKey> parse_release_public_key(std::string_view text) {
  const auto file = decode_utf8_base64(base::trim_unicode_white_space(text));
  if (!file) return failure("UPDATE_KEY_INVALID");
  auto key = base::crypto::parse_minisign_public_key_file(*file);
  if (!key) return failure("UPDATE_KEY_INVALID");
  return std::move(*key);
}

Checked<base::crypto::MinisignPublicKey> load_release_key() {
  return parse_release_public_key(built_in_release_key());
}

Checked<base::crypto::MinisignSignature> parse_release_signature(std::string_view text) {
  // Applied to the raw text before trimming, so an oversized signature costs no decoding.
  if (text.size() > signature_text_limit) return failure("UPDATE_SIGNATURE_INVALID");
  const auto file = decode_utf8_base64(base::trim_unicode_white_space(text));
  if (!file) return failure("UPDATE_SIGNATURE_INVALID");
  auto signature = base::crypto::parse_minisign_signature(*file);
  if (!signature) return failure("UPDATE_SIGNATURE_INVALID");
  return std::move(*signature);
}

// The first failing check decides the code, so a bad version, channel or target is named
// specifically before the general UPDATE_RELEASE_INVALID can apply.
Checked<void> validate_release(const Release& release, std::string_view expected_target) {
  const auto version = parse_release_version(release.version);
  if (!version) return std::unexpected(version.error());
  if (auto channel = validate_channel(release.channel); !channel) return channel;
  const std::string_view format = package_format_of(release.target);
  if (format.empty()) return failure("UPDATE_TARGET_INVALID");
  // A known target must still equal the expected one: a well-formed Windows release passes the
  // format lookup above but is refused here when the Linux target is expected.
  const bool contract =
      release.schema_version == 1 && release.product == "AI-Server" &&
      release.target == expected_target && release.package_format == format && release.size >= 1 &&
      release.size <= package_size_limit && is_lower_hex_digest(release.sha256) &&
      (release.minimum_updater_protocol == 1 || release.minimum_updater_protocol == 2) &&
      release.configuration_schema == 1 && release.rollback_compatible;
  if (!contract) return failure("UPDATE_RELEASE_INVALID");
  if (release.channel == "stable" && !version->prerelease.empty())
    return failure("UPDATE_RELEASE_INVALID");
  // Checks only that the package signature can be parsed; it is tested against the package bytes
  // in verify_package.
  if (auto signature = parse_release_signature(release.signature); !signature)
    return std::unexpected(signature.error());
  return {};
}

Checked<Release> verify_manifest(const SignedRelease& signed_release,
                                 const base::crypto::MinisignPublicKey& key,
                                 std::string_view expected_target) {
  if (signed_release.manifest.size() > manifest_text_limit)
    return failure("UPDATE_MANIFEST_TOO_LARGE");
  const auto bytes = base::crypto::decode_base64_canonical(signed_release.manifest);
  if (!bytes) return failure("UPDATE_MANIFEST_INVALID");
  const auto signature = parse_release_signature(signed_release.signature);
  if (!signature) return std::unexpected(signature.error());
  // The verifier refuses the legacy kind and another key id.
  base::crypto::MinisignVerifier verifier;
  // The signature covers the decoded bytes, not their base64 text. Parsing waits until it has
  // passed, so the JSON reader is not given unauthenticated input.
  verifier.update(*bytes);
  if (!verifier.finish(key, *signature)) return failure("UPDATE_MANIFEST_SIGNATURE_INVALID");
  auto release = parse_release_json(*bytes);
  if (!release) return failure("UPDATE_MANIFEST_INVALID");
  if (auto valid = validate_release(*release, expected_target); !valid)
    return std::unexpected(valid.error());
  return std::move(*release);
}

Checked<void> verify_package(const std::filesystem::path& package, const Release& release,
                             const base::crypto::MinisignPublicKey& key) {
  const auto signature = parse_release_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  // Compared before the file is opened, so a signature from another key or of the wrong kind fails
  // without reading the package.
  if (signature->key_id != key.key_id ||
      signature->algorithm != base::crypto::MinisignAlgorithm::prehashed)
    return failure("UPDATE_SIGNATURE_INVALID");
  const auto file = platform::open_regular_file_safely(package);
  if (!file) return failure("UPDATE_PACKAGE_UNSAFE");
  base::crypto::Sha256Hasher sha256;
  base::crypto::MinisignVerifier verifier;
  // One pass over one descriptor feeds both the hash and the signature verifier, so both judge the
  // same bytes.
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = platform::retry_interrupted(
        [&] { return ::read(file->get(), buffer.data(), buffer.size()); });
    if (got < 0) return failure("UPDATE_PACKAGE_READ_FAILED");
    if (got == 0) break;
    const auto length = static_cast<std::uint64_t>(got);
    // Subtracting avoids overflow, and total never exceeds release.size, so the difference cannot
    // wrap. With a size of 100000 and 65536 bytes read, 34464 remain, and a block of 34465 is
    // refused before it is hashed. This also stops the loop on a file that keeps growing.
    if (length > release.size - total) return failure("UPDATE_PACKAGE_INTEGRITY");
    total += length;
    const std::string_view block(buffer.data(), static_cast<std::size_t>(got));
    sha256.update(block);
    verifier.update(block);
  }
  if (!verifier.finish(key, *signature)) return failure("UPDATE_SIGNATURE_INVALID");
  // The loop has already refused a file that is too long; the size test here catches one that is
  // too short.
  if (total != release.size || sha256.finish_hex() != release.sha256)
    return failure("UPDATE_PACKAGE_INTEGRITY");
  return {};
}

// Establishes the JSON form alone; verify_manifest calls it after the signature check and follows
// it with validate_release.
base::json::JsonResult<Release> parse_release_json(std::string_view bytes) {
  return base::json::read_json_bytes<Release>(bytes, updater_read_options());
}

// Its result is still unverified; verify_manifest is what decodes the manifest and checks its
// signature.
base::json::JsonResult<SignedRelease> parse_signed_release_file(base::UniqueFd file,
                                                                std::size_t limit) {
  return base::json::read_json_file<SignedRelease>(std::move(file), limit, updater_read_options());
}

}  // namespace korvel::updater
