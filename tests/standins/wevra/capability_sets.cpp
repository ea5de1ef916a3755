/*
 * Builds one revision chain in memory and writes it below a folder in three steps: the chain's own
 * files, then an answer per revision with the subject summary, then the offers with their model
 * and engine files. All three draw on the same chain, so the hashes and descriptors in the answers
 * belong to the files written beside them. The first failed write ends the work with an error, and
 * files written before it stay in place.
 */
#include "capability_sets.hpp"

#include <fstream>
#include <iterator>

#include "capability_revisions.hpp"

namespace korvel::standins::wevra {
namespace {

using base::json::JsonValue;

// Replaces a file that already exists. An error from creating the parent folders is dropped
// because the stream then fails to open and the result is false anyway. The flush makes a write
// error show up here; left to the destructor, it would go unnoticed.
bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

base::Result<void> write_capability_sets(const CapabilitySetOptions& options,
                                         const std::filesystem::path& folder) {
  std::string program = "#!/bin/sh\nexit 0\n";
  if (options.engine_program) {
    auto bytes = read_file(*options.engine_program);
    // Returns before anything has been written, so an unreadable program leaves the folder
    // untouched.
    if (!bytes) return base::fail("FIXTURE_INPUT_UNREADABLE");
    program = std::move(*bytes);
  }
  const auto chain = server::fixtures::revision_chain(
      options.model, options.version, options.revisions, options.host, options.withdrawn_at,
      std::move(program), options.evidence_bytes);
  for (const auto& [path, bytes] : chain.files)
    if (!write_file(folder / path, bytes)) return base::fail("FIXTURE_WRITE_FAILED");

  const std::filesystem::path answers = folder / "capability-answers" / options.model /
                                        std::to_string(options.version) / "linux" / "x86_64";
  JsonValue subject = JsonValue::object();
  subject["model"] = options.model;
  subject["version"] = options.version;
  subject["platform"] = "linux";
  subject["architecture"] = "x86_64";
  // Revisions count from 1 in the file names and answers but from 0 in the vector, hence n - 1.
  for (std::size_t n = 1; n <= options.revisions; ++n) {
    const auto& revision = chain.revisions[n - 1];
    JsonValue data = JsonValue::object();
    data["subject"] = subject;
    // With 4 revisions and withdrawn_at 3, revisions 1 and 2 are active, 3 and 4 withdrawn. The
    // test for 0 is needed because n >= 0 holds for every n.
    const bool withdrawn = options.withdrawn_at != 0 && n >= options.withdrawn_at;
    data["knowledgeStatus"] = withdrawn ? "withdrawn" : "active";
    data["head"] = JsonValue::object();
    data["head"]["revision"] = static_cast<std::uint64_t>(n);
    data["head"]["sha256"] = revision.root_sha256;
    data["isHead"] = true;
    data["revision"] = revision.descriptor;
    data["subjectAvailability"] = JsonValue::object();
    data["subjectAvailability"]["state"] = "available";
    data["buildAvailability"] = JsonValue::array();
    JsonValue answer = JsonValue::object();
    answer["schemaVersion"] = "1.0";
    answer["data"] = std::move(data);
    if (!write_file(answers / (std::to_string(n) + ".json"), base::json::write_json_pretty(answer)))
      return base::fail("FIXTURE_WRITE_FAILED");
  }
  const server::catalog::Offer offer = chain.offer();
  JsonValue installed = JsonValue::object();
  installed["offerId"] = offer.id;
  installed["version"] = offer.version;
  installed["downloadUrl"] = offer.download_url;
  installed["sha256"] = offer.sha256;
  installed["head"] =
      static_cast<std::uint64_t>(options.head != 0 ? options.head : options.revisions);
  if (!write_file(answers / "subject.json", base::json::write_json_pretty(installed)))
    return base::fail("FIXTURE_WRITE_FAILED");
  const std::filesystem::path offers = answers / "installed";
  // After a failure the && chain skips the remaining writes, though the loops run on, so one check
  // at the end covers them all.
  bool written = write_file(offers / "model-offer.json", base::json::write_json_pretty(offer)) &&
                 write_file(offers / "engine-offer.json",
                            base::json::write_json_pretty(chain.documents.engine));
  for (const auto& [path, bytes] : chain.model_files)
    written = written && write_file(offers / "model" / path, bytes);
  for (const auto& [path, bytes] : chain.engine_files)
    written = written && write_file(offers / "engine" / path, bytes);
  if (!written) return base::fail("FIXTURE_WRITE_FAILED");
  return {};
}

}  // namespace korvel::standins::wevra
