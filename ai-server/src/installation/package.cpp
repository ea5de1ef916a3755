/*
 * Checks a package file against its offer and unpacks it into a folder. verify_signature reads the
 * file once for its length, digest and, except for engine packages, its minisign signature.
 * extract_package works on the zip: it settles the entry count and the embedded package.json
 * first, then takes each artifact through name, size and digest checks, and writes the component
 * manifest last. Faults in the package become 400 errors while disk faults become storage errors,
 * a split kept down to single block reads.
 */
#include "korvel/server/installation/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/text_case.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/core/component_path.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/component_storage/component_manifest.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::installation {

namespace {

using base::fail;
using base::Result;
using catalog::Artifact;
using catalog::Offer;

constexpr std::size_t kBlockBytes = 65'536;
constexpr std::uint32_t kModeExecutable = 0755;
// Set-id and sticky bits, and every file type but a regular file.
constexpr std::uint32_t kRefusedModeBits = 077000;

bool is_engine_package(const Offer& offer) {
  return offer.distribution == "wevra-engine";
}

// Takes the last I/O error, so it must run straight after the failing system call, before another
// call replaces errno.
base::Error last_storage_error() {
  return storage::storage_error(platform::IoError::last());
}

Result<base::UniqueFd> open_for_reading(const std::filesystem::path& path, int extra_flags = 0) {
  base::UniqueFd fd(platform::retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags); }));
  if (!fd) return std::unexpected(last_storage_error());
  return fd;
}

// Reads `fd` to its end in blocks, handing each to `block`; returns the byte count.
template <class Block>
Result<std::uint64_t> read_blocks(int fd, Block block) {
  std::vector<char> buffer(kBlockBytes);
  std::uint64_t count = 0;
  while (true) {
    const ssize_t got =
        platform::retry_interrupted([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (got < 0) return std::unexpected(last_storage_error());
    if (got == 0) return count;
    // The view points into the buffer, which the next read overwrites, so the callback must use
    // the bytes before it returns.
    block(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    count += static_cast<std::uint64_t>(got);
  }
}

Result<base::crypto::MinisignSignature> offer_signature(std::string_view text) {
  const auto decoded = base::crypto::decode_base64_canonical(base::trim_unicode_white_space(text));
  if (!decoded || !base::is_valid_utf8(*decoded)) return fail("INVALID_SIGNATURE", 400);
  auto signature = base::crypto::parse_minisign_signature(*decoded);
  if (!signature) return fail("INVALID_SIGNATURE", 400);
  return std::move(*signature);
}

// --- The archive -------------------------------------------------------------------------

struct ArchiveClose {
  // zip_discard closes the archive without writing anything back, which zip_close would do if
  // something had changed.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveClose>;
using Entry = std::unique_ptr<zip_file_t, EntryClose>;

Result<Archive> open_archive(const std::filesystem::path& package) {
  base::UniqueFd fd = KORVEL_TRY(open_for_reading(package));
  int code = ZIP_ER_OK;
  // On success libzip takes over the descriptor; on failure it stays with fd, whose destructor
  // closes it.
  zip_t* archive = zip_fdopen(fd.get(), 0, &code);
  if (archive == nullptr) {
    // The library keeps no errno here; a read failure is still the disk's, not the file's.
    if (code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_TELL)
      return std::unexpected(storage::storage_error(platform::IoError::from_errno(EIO)));
    if (code == ZIP_ER_MEMORY)
      return std::unexpected(storage::storage_error(platform::IoError::from_errno(ENOMEM)));
    return fail("INVALID_PACKAGE", 400);
  }
  fd.release();  // the archive owns it now
  return Archive(archive);
}

// The entry's metadata when it is stored or deflated and not encrypted; libzip would also
// read bzip2, xz or zstd entries.
std::optional<zip_stat_t> readable_entry_stat(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return std::nullopt;
  // libzip marks the fields it filled in `valid`, so a field means something only if its bit is
  // set. An entry lacking one of these three counts as unreadable.
  constexpr zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((stat.valid & needed) != needed) return std::nullopt;
  if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
  if (stat.encryption_method != ZIP_EM_NONE) return std::nullopt;
  return stat;
}

// Opens an entry for reading its decompressed data, or none.
Entry open_entry(zip_t* archive, zip_uint64_t index) {
  return Entry(zip_fopen_index(archive, index, 0));
}

PackageReadFault read_fault(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_INCONS:
      return {PackageReadFault::Kind::invalid_data, {}};
    case ZIP_ER_EOF:
      return {PackageReadFault::Kind::unexpected_end, {}};
    default:
      break;
  }
  // Whatever is not the package's own damage ends here as an I/O fault. Only a system-type error
  // carries an errno; other types, and an errno of 0, are reported as EIO.
  const int number = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
  return {PackageReadFault::Kind::io, platform::IoError::from_errno(number != 0 ? number : EIO)};
}

// Reads the next block of an entry (at most kBlockBytes); an empty block at its end.
Result<std::string_view> read_entry_block(zip_file_t* entry, std::vector<char>& buffer) {
  const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
  if (got < 0) return std::unexpected(package_read_error(read_fault(zip_file_get_error(entry))));
  return std::string_view(buffer.data(), static_cast<std::size_t>(got));
}

// The first entry whose stored name is exactly `name`, byte for byte.
std::optional<zip_uint64_t> find_entry_raw(zip_t* archive, std::string_view name) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* stored = zip_get_name(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (stored != nullptr && name == stored) return static_cast<zip_uint64_t>(index);
  }
  return std::nullopt;
}

// Compares package.json with the offer as parsed JSON, so spacing does not matter. extract_package
// calls this before it creates the destination, so a package made for another offer writes
// nothing.
Result<void> check_identity(zip_t* archive, const Offer& offer) {
  const auto index = find_entry_raw(archive, "package.json");
  if (!index) return fail("PACKAGE_IDENTITY_MISSING", 400);
  const auto stat = readable_entry_stat(archive, *index);
  Entry entry = stat ? open_entry(archive, *index) : nullptr;
  if (!entry) return fail("PACKAGE_IDENTITY_MISSING", 400);
  if (stat->size > kMaxPackageIdentityBytes) return fail("INVALID_PACKAGE", 400);
  std::string text;
  std::vector<char> buffer(kBlockBytes);
  while (true) {
    const std::string_view block = KORVEL_TRY(read_entry_block(entry.get(), buffer));
    if (block.empty()) break;
    // A deflate stream may run past its declared size; that bound is what keeps this small.
    if (block.size() > stat->size - text.size()) return fail("INVALID_PACKAGE", 400);
    // The check above keeps text.size() at or below stat->size, so its unsigned subtraction cannot
    // wrap: with 100 bytes declared and 90 read, a block of 11 is refused.
    text += block;
  }
  const auto value = base::json::read_json_bytes<base::json::JsonValue>(text);
  if (!value) return fail("INVALID_PACKAGE", 400);
  if (!base::json::json_equal(*value, package_identity_value(offer)))
    return fail("PACKAGE_IDENTITY_MISMATCH", 400);
  return {};
}

// Binds only Linux engine offers that list artifacts: each must state its mode, and the
// executable's must be exactly 0755. For other offers a missing mode is filled in by
// artifact_file_mode.
Result<void> check_engine_modes(const Offer& offer) {
  if (!is_engine_package(offer) || offer.platform != "linux" || offer.artifacts.empty()) return {};
  for (const Artifact& artifact : offer.artifacts) {
    if (!artifact.mode) return fail("INVALID_ARTIFACT_MODE", 400);
    if (offer.executable && artifact.path == *offer.executable && *artifact.mode != kModeExecutable)
      return fail("INVALID_ARTIFACT_MODE", 400);
  }
  return {};
}

// The entry's name when the package may hold it; the lower-cased names seen so far grow.
Result<std::string> checked_entry_name(zip_t* archive, zip_uint64_t index,
                                       std::set<std::string>& lowered) {
  // The name as the format defines it: UTF-8 only where the entry says so, else CP437.
  const char* decoded = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
  if (decoded == nullptr) return fail("INVALID_PACKAGE_PATH", 400);
  std::string name(decoded);
  auto lower = base::to_lower_unicode(name);
  // Names differing only in case would share one file on a case-insensitive disk, so "Model.bin"
  // after "model.bin" is refused. The set lives for one whole extraction and rules out exact
  // duplicates too.
  if (!lower || !lowered.insert(std::move(*lower)).second) return fail("INVALID_PACKAGE_PATH", 400);
  if (!core::check_path_component(name)) return fail("INVALID_PACKAGE_PATH", 400);
  if (name.ends_with('/') || name.ends_with('\\')) return fail("INVALID_PACKAGE_PATH", 400);
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0)
    return fail("INVALID_PACKAGE", 400);
  const auto mode = zip_entry_unix_mode(host, attributes);
  // A regular file of mode 0100755 leaves 0 under the mask 077000. A symbolic link, 0120777,
  // leaves 020000 and a folder, 040775, leaves 040000, so both are refused. An entry with no known
  // mode passes.
  if (mode && (*mode & kRefusedModeBits) != 0) return fail("INVALID_PACKAGE_PATH", 400);
  return name;
}

Result<void> create_parent_folders(const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error)
    return std::unexpected(storage::storage_error(platform::IoError::from_errno(error.value())));
  return {};
}

// Streams the entry into a new file at `target` and flushes it.
Result<void> write_entry(zip_file_t* entry, const std::filesystem::path& target,
                         std::uint64_t bytes) {
  // O_EXCL makes an existing file or link an error instead of overwriting it, so the destination
  // must not hold the artifact yet. The 0666, cut by the umask, lasts only until check_written
  // sets the final mode.
  base::UniqueFd out(platform::retry_interrupted([&] {
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }));
  if (!out) return std::unexpected(last_storage_error());
  std::vector<char> buffer(kBlockBytes);
  std::uint64_t count = 0;
  while (true) {
    const std::string_view block = KORVEL_TRY(read_entry_block(entry, buffer));
    if (block.empty()) break;
    // count never exceeds bytes, so the subtraction cannot wrap. With 100,000 bytes expected and
    // 65,536 written, a block above 34,464 is refused before it reaches the disk.
    if (block.size() > bytes - count) return fail("INTEGRITY_FAILED", 400);
    count += block.size();
    KORVEL_TRY_MAP(platform::write_all(out.get(), block), storage::storage_error);
  }
  if (count != bytes) return fail("INTEGRITY_FAILED", 400);
  if (::fsync(out.get()) != 0) return std::unexpected(last_storage_error());
  // Released first so that the destructor cannot close the descriptor a second time; closing by
  // hand lets a late write error be seen. After EINTR Linux has already freed the descriptor, so
  // that counts as closed.
  const int fd = out.release();
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_storage_error());
  return {};
}

// Reads the written file back: its length and digest must be the artifact's. Then sets its
// mode.
Result<void> check_written(const std::filesystem::path& target, const Artifact& artifact,
                           std::uint32_t mode) {
  const base::UniqueFd in = KORVEL_TRY(open_for_reading(target, O_NOFOLLOW));
  base::crypto::Sha256Hasher sha256;
  const std::uint64_t count =
      KORVEL_TRY(read_blocks(in.get(), [&](std::string_view block) { sha256.update(block); }));
  // Hashing what the file now holds, not the bytes as they streamed past, covers the write as
  // well.
  if (count != artifact.bytes || sha256.finish_hex() != artifact.sha256)
    return fail("INTEGRITY_FAILED", 400);
  // fchmod acts on the same open file that was hashed, and only after its content has matched.
  if (::fchmod(in.get(), static_cast<mode_t>(mode)) != 0)
    return std::unexpected(last_storage_error());
  return {};
}

// Takes one entry from name check to final mode. Since extract_package fixes the entry count and
// duplicate names are refused, matching every entry to an artifact also proves that no artifact is
// absent.
Result<void> extract_entry(zip_t* archive, zip_uint64_t index,
                           const std::filesystem::path& destination, const Offer& offer,
                           std::set<std::string>& lowered) {
  const auto stat = readable_entry_stat(archive, index);
  Entry entry = stat ? open_entry(archive, index) : nullptr;
  if (!entry) return fail("INVALID_PACKAGE", 400);
  const std::string name = KORVEL_TRY(checked_entry_name(archive, index, lowered));
  if (!is_engine_package(offer) && name == "package.json") return {};
  const Artifact* artifact = nullptr;
  for (const Artifact& candidate : offer.artifacts) {
    if (candidate.path == name) {
      artifact = &candidate;
      break;
    }
  }
  if (artifact == nullptr) return fail("UNDECLARED_ARTIFACT", 400);
  if (stat->size != artifact->bytes) return fail("INTEGRITY_FAILED", 400);
  // The / operator drops destination when name is absolute, so this join must stay behind the name
  // checks and the artifact match.
  const std::filesystem::path target = destination / name;
  KORVEL_TRY(create_parent_folders(target));
  KORVEL_TRY(write_entry(entry.get(), target, artifact->bytes));
  entry.reset();
  return check_written(target, *artifact,
                       artifact->mode ? *artifact->mode : artifact_file_mode(offer, name));
}

}  // namespace

// Key id and algorithm are compared before the file is opened, so a signature from another key
// fails without a long read. Engine packages are held to length and SHA-256 alone.
Result<void> verify_signature(const std::filesystem::path& package, const Offer& offer) {
  const bool is_signed = !is_engine_package(offer);
  std::optional<base::crypto::MinisignSignature> signature;
  std::optional<base::crypto::MinisignPublicKey> key;
  if (is_signed) {
    signature = KORVEL_TRY(offer_signature(offer.signature));
    key = KORVEL_TRY(package_public_key());
    // The prehashed algorithm signs a hash of the file, which lets the verifier take it block by
    // block; minisign's legacy form needs the whole content at once.
    if (signature->key_id != key->key_id ||
        signature->algorithm != base::crypto::MinisignAlgorithm::prehashed)
      return fail("INVALID_SIGNATURE", 400);
  }
  const base::UniqueFd fd = KORVEL_TRY(open_for_reading(package));
  // One pass feeds both digests, so a package of many gigabytes is read once.
  base::crypto::Sha256Hasher sha256;
  base::crypto::MinisignVerifier verifier;
  const std::uint64_t count = KORVEL_TRY(read_blocks(fd.get(), [&](std::string_view block) {
    sha256.update(block);
    if (is_signed) verifier.update(block);
  }));
  // The signature is judged first, so damage to a signed package shows up as INVALID_SIGNATURE.
  // INTEGRITY_FAILED then means correctly signed bytes that are not the ones this offer describes.
  if (is_signed && !verifier.finish(*key, *signature)) return fail("INVALID_SIGNATURE", 400);
  if (count != offer.download_bytes || sha256.finish_hex() != offer.sha256)
    return fail("INTEGRITY_FAILED", 400);
  return {};
}

// Checks that need no archive come first, then entry count and identity, and only then is the
// destination created. An error inside the loop leaves the files written so far in place; nothing
// here removes them.
Result<void> extract_package(const std::filesystem::path& package,
                             const std::filesystem::path& destination, const Offer& offer) {
  KORVEL_TRY(core::as_api_result(catalog::validate_offer(offer)));
  KORVEL_TRY(check_engine_modes(offer));
  KORVEL_TRY(check_artifacts_leave_offer_file(offer));
  const Archive archive = KORVEL_TRY(open_archive(package));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // A package other than an engine's holds package.json besides its artifacts: 3 artifacts mean 4
  // entries there, but exactly 3 in an engine package.
  const std::size_t expected = offer.artifacts.size() + (is_engine_package(offer) ? 0 : 1);
  if (count < 0 || static_cast<std::uint64_t>(count) != expected)
    return fail("INVALID_PACKAGE_CONTENTS", 400);
  if (!is_engine_package(offer)) KORVEL_TRY(check_identity(archive.get(), offer));
  KORVEL_TRY_MAP(platform::create_private_dir_all(destination), storage::storage_error);
  std::set<std::string> lowered;
  for (zip_int64_t index = 0; index < count; ++index)
    KORVEL_TRY(extract_entry(archive.get(), static_cast<zip_uint64_t>(index), destination, offer,
                             lowered));
  return component_storage::write_component_manifest(destination, offer);
}

Result<void> check_artifacts_leave_offer_file(const Offer& offer) {
  if (std::ranges::any_of(offer.artifacts, [](const Artifact& artifact) {
        return artifact.path == component_storage::component_manifest_file;
      }))
    return fail("INVALID_PACKAGE_PATH", 400);
  return {};
}

// Expects base64 followed by a newline. One newline is cut off and the rest must decode
// canonically, so a text without it is an error. Failures are 503, not 400, because the key is the
// server's own and not part of a request.
Result<base::crypto::MinisignPublicKey> read_package_key(std::string_view text) {
  if (!text.ends_with('\n')) return fail("INVALID_PUBLIC_KEY", 503);
  text.remove_suffix(1);
  const auto file = base::crypto::decode_base64_canonical(text);
  auto key = file ? base::crypto::parse_minisign_public_key_file(*file) : std::nullopt;
  if (!key) return fail("INVALID_PUBLIC_KEY", 503);
  return std::move(*key);
}

Result<base::crypto::MinisignPublicKey> package_public_key() {
  return read_package_key(built_in_package_key());
}

// Leaves out the download address and what a package cannot state about itself: its own size,
// digest and signature. check_identity requires the rest to equal package.json.
base::json::JsonValue package_identity_value(const Offer& offer) {
  base::json::JsonValue value = catalog::offer_to_value(offer);
  for (const char* member : {"download_url", "download_bytes", "sha256", "signature"})
    value.erase(member);
  return value;
}

// Fallback for an artifact without a mode of its own: owner-only access, with execute permission
// for the offer's executable alone.
std::uint32_t artifact_file_mode(const Offer& offer, std::string_view path) {
  return offer.executable && *offer.executable == path ? 0700 : 0600;
}

// Gives none when the attributes are zero or come from a system other than Unix or DOS. Unix keeps
// the mode in the high 16 bits: 0x81ED0000 becomes 0100755.
std::optional<std::uint32_t> zip_entry_unix_mode(std::uint8_t host_system,
                                                 std::uint32_t external_attributes) {
  constexpr std::uint8_t kMsDos = 0;
  constexpr std::uint8_t kUnix = 3;
  if (external_attributes == 0) return std::nullopt;
  if (host_system == kUnix) return external_attributes >> 16;
  if (host_system != kMsDos) return std::nullopt;
  // Bit 0x10 marks a DOS folder. Read-only turns a file's 0100664 into 0100444 and a folder's
  // 040775 into 040555, so checked_entry_name still finds the folder bit and refuses it.
  std::uint32_t mode = (external_attributes & 0x10) != 0 ? 040775 : 0100664;
  // Read-only clears the write bits alone; the file type stays, so a folder stays a folder.
  if ((external_attributes & 0x01) != 0) mode &= ~std::uint32_t{0222};
  return mode;
}

base::Error package_read_error(const PackageReadFault& fault) {
  if (fault.kind != PackageReadFault::Kind::io) return {"INVALID_PACKAGE", 400};
  return storage::storage_error(fault.io);
}

}  // namespace korvel::server::installation
