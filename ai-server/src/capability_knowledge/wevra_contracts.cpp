/*
 * Checks the JSON documents of model and engine releases against fixed rules and against one
 * another, ending at the first rule that does not hold. The manifest checks compare a manifest
 * with its catalog entry and hand back the parsed artifact list. The qualification and evidence
 * checks compare a document with a manifest; they test for equality with its model but do not
 * prove that the model is text, which check_model_manifest does. The inputs are not changed and no
 * state is kept between calls.
 */
#include "korvel/server/capability_knowledge/wevra_contracts.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "korvel/base/url.hpp"
#include "korvel/core/component_path.hpp"
#include "korvel/server/capability_knowledge/artifact_entries.hpp"
#include "members.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::json_equal;
using base::json::JsonValue;

using members::at;

// Turns a false condition into the catalog error, so that KORVEL_TRY around it ends the calling
// check at once. Later lines count on this when they read a value whose type an earlier require
// has proved.
base::Result<void> require(bool condition) {
  if (!condition) return invalid_wevra_catalog_error();
  return {};
}

// The string test has to stand first, because get_ref needs a value that holds a string. The limit
// of 4096 counts bytes, so text outside ASCII reaches it with fewer characters.
bool is_text(const JsonValue& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty() &&
         v.get_ref<const std::string&>().size() <= 4096;
}
bool text_is(const JsonValue& v, std::string_view expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}
// A value held as a signed or floating number is refused even when it is large enough. With a
// minimum of 0 the call is purely a type test, and callers use it that way. Once it has passed,
// get as std::uint64_t is sound.
bool count_at_least(const JsonValue& v, std::uint64_t minimum) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() >= minimum;
}
bool is_list(const JsonValue& v, std::size_t low, std::size_t high) {
  return v.is_array() && v.size() >= low && v.size() <= high;
}
bool is_outcome(const JsonValue& v) {
  return text_is(v, "passed") || text_is(v, "failed");
}
// Integers pass as well as fractions, because the value is converted to double before it is
// tested. Zero, negative numbers, infinities and NaN are refused.
bool is_positive_number(const JsonValue& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d > 0;
}

// 1 to 100 distinct texts, each a safe relative path when `paths`.
bool is_text_set(const JsonValue& v, bool paths) {
  if (!is_list(v, 1, 100)) return false;
  // The views point into the strings of v, which outlive this set, so no text is copied.
  std::set<std::string_view> seen;
  for (const JsonValue& item : v) {
    if (!is_text(item)) return false;
    const std::string& s = item.get_ref<const std::string&>();
    if (paths && !core::check_path_component(s)) return false;
    // insert gives false in second for a text already held, which is how a repeated item is found.
    if (!seen.insert(s).second) return false;
  }
  return true;
}

// Only the type and length are tested here; the digest format is left to parse_sha256_digest,
// whose result or error is passed on as it is.
base::Result<std::string> digest_text(const JsonValue& v) {
  KORVEL_TRY(require(is_text(v)));
  return parse_sha256_digest(v.get_ref<const std::string&>());
}

base::Result<void> check_platform_fields(const JsonValue& document) {
  const JsonValue& platform = at(document, "platform");
  KORVEL_TRY(require(text_is(platform, "linux") || text_is(platform, "macos") ||
                     text_is(platform, "windows")));
  const JsonValue& architecture = at(document, "architecture");
  return require(text_is(architecture, "arm64") || text_is(architecture, "x86_64"));
}

// Ties a document to one manifest by model, version, platform and architecture, all four of which
// must match.
base::Result<void> check_document_identity(const JsonValue& document, const JsonValue& manifest) {
  const JsonValue& identity = at(document, "identity");
  KORVEL_TRY(require(json_equal(at(identity, "model"), at(manifest, "model"))));
  const JsonValue& version = at(identity, "version");
  const JsonValue& expected = at(manifest, "version");
  // The document holds its version as text and the manifest as a number, so the number is written
  // in decimal first: 7 matches "7" but not "07" or "7.0". The type tests stand ahead of get_ref
  // and get in the chain because both need them.
  KORVEL_TRY(require(version.is_string() && count_at_least(expected, 1) &&
                     version.get_ref<const std::string&>() ==
                         std::to_string(expected.get<std::uint64_t>())));
  return require(json_equal(at(identity, "platform"), at(manifest, "platform")) &&
                 json_equal(at(identity, "architecture"), at(manifest, "architecture")));
}

// Reasoning must be switched off in three ways at once: effort "none", a token budget of 0 and
// enable_thinking false. Each type test precedes its get, so the text "false" does not count as
// the boolean false. The profile must also not be the consumer default.
base::Result<void> check_reasoning_off_profile(const JsonValue& profile) {
  return require(text_is(at(profile, "scope"), "explicit-request") &&
                 at(profile, "consumerDefault").is_boolean() &&
                 !at(profile, "consumerDefault").get<bool>() &&
                 text_is(at(profile, "reasoning_effort"), "none") &&
                 at(profile, "reasoning_budget_tokens").is_number_unsigned() &&
                 at(profile, "reasoning_budget_tokens").get<std::uint64_t>() == 0 &&
                 at(at(profile, "chat_template_kwargs"), "enable_thinking").is_boolean() &&
                 !at(at(profile, "chat_template_kwargs"), "enable_thinking").get<bool>());
}

base::Result<void> check_measurements(const JsonValue& document, std::uint64_t major,
                                      const JsonValue& manifest) {
  // json_equal alone would show only that the two values match, whatever they are. The count tests
  // make both sides unsigned integers of at least 1.
  KORVEL_TRY(require(count_at_least(at(document, "declaredMaximumContextTokens"), 1) &&
                     count_at_least(at(at(manifest, "llm"), "contextLength"), 1) &&
                     json_equal(at(document, "declaredMaximumContextTokens"),
                                at(at(manifest, "llm"), "contextLength"))));
  const JsonValue& environment = at(document, "environment");
  KORVEL_TRY(require(is_text(at(environment, "gpu")) && is_text(at(environment, "driver")) &&
                     count_at_least(at(environment, "dedicatedVramBytes"), 0)));
  const JsonValue& checks = at(document, "compatibilityChecks");
  // Only the shape of each check is tested. One recorded with passed set to false is still a valid
  // record.
  KORVEL_TRY(require(is_list(checks, 1, 100) && std::ranges::all_of(checks, [](const JsonValue& c) {
                       return c.is_object() && is_text(at(c, "name")) &&
                              at(c, "passed").is_boolean();
                     })));
  const JsonValue& runs = at(document, "runs");
  KORVEL_TRY(require(is_list(runs, 1, 1000)));
  for (const JsonValue& run : runs) {
    KORVEL_TRY(require(run.is_object()));
    for (const char* key : {"contextTokens", "peakRamBytes", "diskBytes"})
      KORVEL_TRY(require(count_at_least(at(run, key), 1)));
    // Zero is allowed here, unlike for the three counts above.
    KORVEL_TRY(require(count_at_least(at(run, "peakVramBytes"), 0)));
    for (const char* key :
         {"promptTokensPerSecond", "generationTokensPerSecond", "loadMilliseconds"})
      KORVEL_TRY(require(is_positive_number(at(run, key))));
    // Runs of a major 1 document are complete at this point; the fields below are demanded from
    // major 2 alone.
    if (major != 2) continue;
    KORVEL_TRY(require(count_at_least(at(run, "repetitions"), 1)));
    for (const char* key : {"minimumInputTokens", "prefixReusedTokens", "peakSharedGpuBytes",
                            "peakWholeGpuBytes", "minimumAvailableRamBytes"})
      KORVEL_TRY(require(count_at_least(at(run, key), 0)));
    KORVEL_TRY(require(is_positive_number(at(run, "maximumSampleIntervalMs")) &&
                       at(run, "fullGpuLayersObserved").is_boolean() &&
                       at(run, "samplingValid").is_boolean()));
  }
  // The caller admits majors 1 and 2 only, so whatever goes past this line is major 2 and must
  // carry the request profile, memory protocol and artifact set.
  if (major == 1) return {};
  KORVEL_TRY(check_reasoning_off_profile(at(document, "requestProfile")));
  const JsonValue& protocol = at(document, "memoryProtocol");
  KORVEL_TRY(require(text_is(at(protocol, "method"), "process-telemetry-v1") &&
                     text_is(at(protocol, "scope"), "sampled-process-budget") &&
                     count_at_least(at(protocol, "nominalIntervalMs"), 1) &&
                     count_at_least(at(protocol, "hostDedicatedVramBytes"), 1) &&
                     at(protocol, "physicalTargetDeviceTested").is_boolean() &&
                     at(protocol, "exclusiveResidency").is_boolean() &&
                     at(protocol, "mappedHostMemoryIncludedInRam").is_boolean() &&
                     is_text(at(protocol, "limitations"))));
  const JsonValue& artifacts = at(document, "artifactSet");
  KORVEL_TRY(require(is_list(artifacts, 3, 4096)));
  for (const JsonValue& artifact : artifacts) {
    const JsonValue& path = at(artifact, "path");
    // The order within the chain matters: is_text proves that path is a string before get_ref
    // reads it for the path check.
    KORVEL_TRY(require(is_text(path) &&
                       core::check_path_component(path.get_ref<const std::string&>()) &&
                       count_at_least(at(artifact, "sizeBytes"), 1)));
    // Just the verdict is needed; the parsed digest is dropped.
    KORVEL_TRY(digest_text(at(artifact, "sha256")));
  }
  return {};
}

base::Result<void> check_provenance(const JsonValue& document) {
  KORVEL_TRY(digest_text(at(document, "releaseSpecDigest")));
  const JsonValue& builder = at(document, "builder");
  KORVEL_TRY(require(is_text(at(builder, "name")) && is_text(at(builder, "version"))));
  const JsonValue& materials = at(document, "materials");
  KORVEL_TRY(require(is_list(materials, 1, 4096)));
  for (const JsonValue& material : materials) {
    const JsonValue& uri = at(material, "uri");
    // An absolute URL by the WHATWG rules; a relative reference has no base to parse against.
    KORVEL_TRY(require(is_text(uri) && base::parse_url(uri.get_ref<const std::string&>())));
    KORVEL_TRY(require(is_text(at(material, "revision"))));
    // The digest of a material is optional. A missing one is skipped, but one that is present must
    // be a string that parses as a SHA-256 digest.
    if (const JsonValue* digest = base::json::find_member(material, "sha256")) {
      KORVEL_TRY(require(digest->is_string()));
      KORVEL_TRY(parse_sha256_digest(digest->get_ref<const std::string&>()));
    }
  }
  const JsonValue& invocation = at(document, "invocation");
  return require(is_text(at(invocation, "runtime")) && is_text(at(invocation, "quantization")) &&
                 is_text(at(document, "builtAt")));
}

}  // namespace

// Every minor and patch of a listed major passes, but a prerelease does not: with majors {1},
// 1.4.2 is accepted while 1.0.0-rc.1 and 2.0.0 are refused. The parsed version is returned so that
// callers can apply further rules by major or minor.
base::Result<core::SemVer> check_schema_version(const JsonValue& document,
                                                std::initializer_list<std::uint64_t> majors) {
  const JsonValue& text = at(document, "schemaVersion");
  KORVEL_TRY(require(is_text(text)));
  const auto version = core::parse_semver(text.get_ref<const std::string&>());
  KORVEL_TRY(require(version && version->prerelease.empty() &&
                     std::ranges::find(majors, version->major) != majors.end()));
  return *version;
}

// The flags carry the difference between callers: model manifests need a media type but no mode,
// and engine manifests need a mode on Linux but no media type. The first entry that is refused
// ends the read, so no partial list is returned.
base::Result<std::vector<catalog::Artifact>> read_artifact_list(const JsonValue& document,
                                                                bool mode_required,
                                                                bool media_type_required) {
  const JsonValue& entries = at(document, "artifacts");
  KORVEL_TRY(require(is_list(entries, 1, 4096)));
  // Shared by all entries of one manifest. It must stay outside the loop, or nothing about earlier
  // paths would reach the next entry.
  SeenPaths seen;
  std::vector<catalog::Artifact> artifacts;
  artifacts.reserve(entries.size());
  // The flags are handed on in the reverse of this function's own parameter order. Both are bool,
  // so swapping them would still compile.
  for (const JsonValue& entry : entries)
    artifacts.push_back(
        KORVEL_TRY(read_manifest_artifact(entry, seen, media_type_required, mode_required)));
  return artifacts;
}

base::Result<std::vector<catalog::Artifact>> check_model_manifest(const JsonValue& manifest,
                                                                  const JsonValue& entry) {
  KORVEL_TRY(check_schema_version(manifest, {1}));
  KORVEL_TRY(require(is_text(at(manifest, "model"))));
  KORVEL_TRY(check_platform_fields(manifest));
  // The manifest's model is already known to be non-empty text, so equality proves the same for
  // the entry.
  KORVEL_TRY(require(json_equal(at(manifest, "model"), at(entry, "model"))));
  KORVEL_TRY(require(count_at_least(at(manifest, "version"), 1) &&
                     count_at_least(at(entry, "version"), 1) &&
                     json_equal(at(manifest, "version"), at(entry, "version"))));
  const JsonValue& artifact = at(entry, "artifact");
  // The entry keeps its platform and architecture under its artifact member. check_platform_fields
  // has limited the manifest's values to the known names, and equality extends that limit to the
  // entry.
  KORVEL_TRY(require(json_equal(at(manifest, "platform"), at(artifact, "platform")) &&
                     json_equal(at(manifest, "architecture"), at(artifact, "architecture"))));
  const JsonValue& sizes = at(manifest, "sizes");
  for (const char* key :
       {"downloadBytes", "installedBytes", "temporaryStorageBytes", "requiredDiskBytes"})
    KORVEL_TRY(require(count_at_least(at(sizes, key), 1)));
  const JsonValue& runtime = at(manifest, "runtime");
  KORVEL_TRY(require(is_text(at(runtime, "id")) && is_text(at(runtime, "version"))));
  const JsonValue& llm = at(manifest, "llm");
  for (const char* key : {"id", "revision", "quantization", "license"})
    KORVEL_TRY(require(is_text(at(llm, key))));
  const JsonValue& context = at(llm, "contextLength");
  // Both ends are inclusive: 512 and 262144 pass, 511 and 262145 do not. The count test also
  // proves the type that get relies on.
  KORVEL_TRY(require(count_at_least(context, 512) && context.get<std::uint64_t>() <= 262'144));
  KORVEL_TRY(
      require(text_is(at(at(manifest, "qualificationDocument"), "path"), "qualification.json")));
  auto artifacts = KORVEL_TRY(read_artifact_list(manifest, false, true));
  // The manifest names its qualification document above by a fixed path; the same path must also
  // be in the artifact list, so that the document is a listed file with its own entry.
  KORVEL_TRY(require(std::ranges::any_of(
      artifacts, [](const catalog::Artifact& a) { return a.path == "qualification.json"; })));
  return artifacts;
}

base::Result<std::vector<catalog::Artifact>> check_engine_manifest(const JsonValue& manifest,
                                                                   const JsonValue& entry,
                                                                   std::string_view platform) {
  const core::SemVer version = KORVEL_TRY(check_schema_version(manifest, {1}));
  // The major is already fixed at 1, so the minor decides alone: 1.0.9 is refused for Linux and
  // accepted for other platforms.
  if (platform == "linux") KORVEL_TRY(require(version.minor >= 1));  // 1.1.0 or later
  // These tests come before the identity comparison because the entry's version, once known to be
  // text, also vouches for the manifest's version, which is read as a string further down.
  KORVEL_TRY(require(is_text(at(entry, "engine")) && is_text(at(entry, "version"))));
  const JsonValue& identity = at(manifest, "identity");
  KORVEL_TRY(require(json_equal(at(identity, "id"), at(entry, "engine")) &&
                     json_equal(at(identity, "version"), at(entry, "version")) &&
                     text_is(at(identity, "platform"), platform) &&
                     text_is(at(identity, "architecture"), "x86_64")));
  KORVEL_TRY(require(text_is(at(entry, "platform"), platform) &&
                     text_is(at(entry, "architecture"), "x86_64")));
  KORVEL_TRY(require(text_is(at(at(entry, "qualification"), "status"), "qualified")));
  const JsonValue& qualification = at(manifest, "qualification");
  KORVEL_TRY(require(text_is(at(qualification, "status"), "qualified") &&
                     text_is(at(qualification, "report"), "notices/qualification.json")));
  const JsonValue& archive = at(manifest, "archive");
  KORVEL_TRY(require(text_is(at(archive, "path"), "engine.zip")));
  // get_ref is valid here because identity.version equals the entry's version, which is_text
  // accepted. Moving this above the identity comparison would remove that guarantee.
  KORVEL_TRY(require(
      core::parse_semver(at(identity, "version").get_ref<const std::string&>()).has_value()));
  KORVEL_TRY(digest_text(at(manifest, "recipeSha256")));
  const JsonValue& upstream = at(manifest, "upstream");
  const JsonValue& commit = at(upstream, "commit");
  // The commit must be a full id of 40 hexadecimal digits, in either letter case; a shortened id
  // is refused.
  KORVEL_TRY(require(is_text(at(upstream, "tag")) && is_text(at(upstream, "version")) &&
                     commit.is_string() && commit.get_ref<const std::string&>().size() == 40 &&
                     std::ranges::all_of(commit.get_ref<const std::string&>(),
                                         [](char c) {
                                           // std::isxdigit is undefined for negative arguments,
                                           // and a byte above 127 is negative where char is
                                           // signed, hence the cast.
                                           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                                         }) &&
                     count_at_least(at(upstream, "buildNumber"), 1)));
  KORVEL_TRY(require(is_text(at(manifest, "builtAt"))));
  // Testing the manifest's size is enough, since the entry's size must equal it.
  KORVEL_TRY(require(count_at_least(at(archive, "sizeBytes"), 1) &&
                     json_equal(at(archive, "sizeBytes"), at(at(entry, "archive"), "sizeBytes"))));
  const std::string archive_digest = KORVEL_TRY(digest_text(at(archive, "sha256")));
  const std::string entry_digest = KORVEL_TRY(digest_text(at(at(entry, "archive"), "sha256")));
  // Both digests have been through the parser, so the comparison is between parsed results and not
  // between the raw texts of the two documents.
  KORVEL_TRY(require(archive_digest == entry_digest));
  auto artifacts = KORVEL_TRY(read_artifact_list(manifest, platform == "linux", false));
  // Every file must lie under one of these four folders, so a path at the top level such as
  // "readme.txt" refuses the whole manifest.
  KORVEL_TRY(require(std::ranges::all_of(artifacts, [](const catalog::Artifact& a) {
    return a.path.starts_with("runtime/") || a.path.starts_with("build/") ||
           a.path.starts_with("licenses/") || a.path.starts_with("notices/");
  })));
  const std::string_view program =
      platform == "windows" ? "runtime/llama-server.exe" : "runtime/llama-server";
  // The path is matched exactly, letter case included.
  const auto server = std::ranges::find(artifacts, program, &catalog::Artifact::path);
  KORVEL_TRY(require(server != artifacts.end()));
  // 493 is octal 0755, which lets the server program be run. An artifact without a mode would fail
  // as well, because an empty optional does not equal a number.
  if (platform == "linux") KORVEL_TRY(require(server->mode == 493u));
  return artifacts;
}

base::Result<void> check_qualification_document(const JsonValue& document,
                                                const JsonValue& manifest) {
  const core::SemVer version = KORVEL_TRY(check_schema_version(document, {1, 2}));
  KORVEL_TRY(check_platform_fields(document));
  KORVEL_TRY(require(json_equal(at(document, "platform"), at(manifest, "platform")) &&
                     json_equal(at(document, "architecture"), at(manifest, "architecture"))));
  const JsonValue& capabilities = at(document, "capabilities");
  const JsonValue& context = at(capabilities, "contextLength");
  const JsonValue& manifest_context = at(at(manifest, "llm"), "contextLength");
  // A release may be qualified for less context than the manifest declares, but not for more: 8192
  // against 32768 passes, 32768 against 8192 does not.
  KORVEL_TRY(require(count_at_least(context, 1) && count_at_least(manifest_context, 1) &&
                     context.get<std::uint64_t>() <= manifest_context.get<std::uint64_t>()));
  KORVEL_TRY(require(count_at_least(at(capabilities, "concurrency"), 1)));
  KORVEL_TRY(require(at(capabilities, "fullGpuOffload").is_boolean() &&
                     at(capabilities, "multimodal").is_boolean()));
  // "failed" is as valid a result as "passed"; only other values are refused.
  KORVEL_TRY(require(is_outcome(at(at(document, "performance"), "result"))));
  KORVEL_TRY(require(is_text(at(document, "testProtocol"))));
  KORVEL_TRY(require(is_text_set(at(document, "evidence"), true)));
  const JsonValue& memory = at(document, "memory");
  KORVEL_TRY(require(memory.is_object()));
  // A major 1 document may leave out identity and is then finished. If it has one, the identity is
  // checked as for major 2, and the document ends right after. The memory, profile and acceptance
  // rules below therefore apply to major 2 alone.
  if (version.major != 2 && base::json::find_member(document, "identity") == nullptr) return {};
  KORVEL_TRY(check_document_identity(document, manifest));
  if (version.major != 2) return {};
  KORVEL_TRY(require(text_is(at(memory, "method"), "process-telemetry-v1") &&
                     text_is(at(memory, "scope"), "sampled-process-budget")));
  // Zero is a valid amount for each of these, so the test is only that they are unsigned integers.
  for (const char* key :
       {"classTargetVramBytes", "processLimitBytes", "observedPeakProcessVramBytes",
        "observedPeakProcessRamBytes", "peakSharedGpuBytes", "peakWholeGpuBytes",
        "minimumAvailableRamBytes", "fileSizeHeuristicBytes", "reservedHeadroomBytes"})
    KORVEL_TRY(require(count_at_least(at(memory, key), 0)));
  KORVEL_TRY(require(at(memory, "physicalTargetDeviceTested").is_boolean() &&
                     at(memory, "exclusiveResidency").is_boolean() &&
                     is_outcome(at(memory, "compatibility"))));
  KORVEL_TRY(check_reasoning_off_profile(at(document, "requestProfile")));
  const JsonValue& acceptance = at(document, "qualityAcceptance");
  // No other decision is accepted, and the limitations it speaks of must be listed as 1 to 100
  // distinct texts. They are prose, so the path rule is switched off.
  return require(text_is(at(acceptance, "decision"), "accepted-with-limitations") &&
                 is_text(at(acceptance, "scope")) &&
                 is_text_set(at(acceptance, "limitations"), false));
}

// The schema and identity rules are shared and run first, so an unknown kind is refused only after
// they pass, with the same error that require gives.
base::Result<void> check_evidence_document(const JsonValue& document, std::string_view kind,
                                           const JsonValue& manifest) {
  const core::SemVer version = KORVEL_TRY(check_schema_version(document, {1, 2}));
  KORVEL_TRY(check_document_identity(document, manifest));
  if (kind == "measurements") return check_measurements(document, version.major, manifest);
  if (kind == "provenance") return check_provenance(document);
  return invalid_wevra_catalog_error();
}

}  // namespace korvel::server::capability_knowledge
