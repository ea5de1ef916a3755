/*
 * Builds package archives and offers and runs the installation's package functions on them:
 * unpacking into a staging folder, comparing package.json with the offer, and verifying size,
 * digest and minisign signature. An offer is derived from a list of files and an archive from a
 * list of entries, so a test can make the two agree or differ in one chosen point. A Python script
 * writes most archives, Info-ZIP and minisign supply the rest. Outcomes are compared as error
 * codes, and after extraction the files left on disk count as well. Smaller functions are checked
 * by tables without an archive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/installation/package.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = korvel::base::json;
using korvel::base::Error;
using korvel::base::Result;
using korvel::platform::IoError;
using korvel::server::catalog::Artifact;
using korvel::server::catalog::Offer;
using korvel::server::catalog::OfferKind;
using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::run_program;
using korvel::testing::TempFolder;
using korvel::testing::write_file;
namespace installation = korvel::server::installation;

// The outcome as a code, "" for success.
std::string code_of(const Result<void>& result) {
  return result ? "" : result.error().code;
}

// The content stands in one place: offers take size and digest from it and archives its bytes, so
// both agree unless a test alters one of them.
struct ArtifactFile {
  std::string path;
  std::string content;
  // The tests mostly write it in decimal: 420 is 0644 and 493 is 0755. None leaves the choice to
  // the installation's defaults.
  std::optional<std::uint32_t> mode;
};

// The list must not be empty, because its first file is named as the weights. The download size
// and digest match no archive made here, which does not disturb extraction: that checks the
// artifacts, while verify_signature checks the package as a whole.
Offer model_offer(const std::vector<ArtifactFile>& files) {
  Offer o;
  o.id = "model-8b";
  o.kind = OfferKind::model;
  o.name = "Model 8B";
  o.version = "1.0.0";
  o.download_url = "https://example.invalid/model.zip";
  o.download_bytes = 100;
  // Has the 64 characters of a digest because the offer's own rules are applied before extraction;
  // the value "short" is refused as INVALID_CATALOG below.
  o.sha256 = std::string(64, 'a');
  for (const auto& file : files)
    o.artifacts.push_back(Artifact{file.path, file.content.size(),
                                   korvel::base::crypto::sha256_hex(file.content), file.mode});
  o.weights = files.front().path;
  o.compatible_engines = {"engine-cpu"};
  o.context = 8192;
  o.license = "MIT";
  return o;
}

// Turns the model offer into an engine whose executable is the first file. With the distribution
// set here the package holds the artifacts alone, and together with the platform it brings in the
// engine's mode rules; tests reset one or the other to get out of them.
Offer engine_offer(const std::vector<ArtifactFile>& files) {
  Offer o = model_offer(files);
  o.id = "engine-cpu";
  o.kind = OfferKind::engine;
  o.weights.reset();
  o.compatible_engines.clear();
  o.executable = files.front().path;
  o.distribution = "wevra-engine";
  o.platform = "linux";
  return o;
}

// One entry of a test archive; see make_package_archive.py.
struct Entry {
  // Tests fill these fields by position, up to flip_data as the ninth, so their order cannot
  // change without changing the tables.
  std::string name;
  std::string data;
  std::string method = "deflated";
  std::optional<std::uint32_t> unix_mode = {};
  std::optional<int> create_system = {};
  std::optional<std::uint32_t> external_attr = {};
  bool utf8_flag = true;
  // A size stated in the archive in place of the real one, for data that runs past what was
  // promised.
  std::optional<std::uint64_t> declared_size = {};
  // Damages the entry's data so that its CRC no longer fits.
  bool flip_data = false;
};

Entry identity_of(const Offer& offer) {
  return {"package.json", json::write_json_compact(installation::package_identity_value(offer))};
}

// The modes are left out, so those found after extraction come from the offer and not from the
// archive.
std::vector<Entry> entries_of(const std::vector<ArtifactFile>& files) {
  std::vector<Entry> entries;
  for (const auto& file : files)
    entries.push_back({file.path, file.content});
  return entries;
}

class Package : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Numbers the archives so that each gets a folder of its own; the table of bad input builds all
  // of its archives before it extracts the first.
  int made_ = 0;

  // Neither level exists at the start. Extraction makes them, so a test can tell from their
  // absence that it stopped early.
  fs::path destination() const { return folder_ / "staging" / "component"; }

  // Writes one content file per entry and a spec.json that lists them, then lets the Python script
  // turn the list into a zip file. Returns the path of the archive, or throws with the script's
  // error output, which GoogleTest reports as a failure of the test.
  fs::path make_archive(const std::vector<Entry>& entries) {
    const fs::path dir = folder_ / ("archive-" + std::to_string(++made_));
    json::JsonValue spec = json::JsonValue::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      // Named by index, because entry names such as "../x", "/x" or "extra/" cannot serve as names
      // of files in this folder.
      const fs::path content = dir / ("entry-" + std::to_string(i));
      write_file(content, e.data);
      json::JsonValue item = {{"name", e.name}, {"file", content.string()}, {"method", e.method}};
      // Unset values are left out of the list, so the script's own defaults hold for them.
      if (e.unix_mode) item["unix_mode"] = *e.unix_mode;
      if (e.create_system) item["create_system"] = *e.create_system;
      if (e.external_attr) item["external_attr"] = *e.external_attr;
      if (!e.utf8_flag) item["utf8_flag"] = false;
      if (e.declared_size) item["declared_size"] = *e.declared_size;
      if (e.flip_data) item["flip_data"] = true;
      spec.push_back(std::move(item));
    }
    write_file(dir / "spec.json", json::write_json_compact(spec));
    const fs::path out = dir / "package.zip";
    const auto run =
        run_program(KORVEL_PYTHON3, {KORVEL_SOURCE_DIR "/ai-server/tests/make_package_archive.py",
                                     (dir / "spec.json").string(), out.string()});
    if (run.exit_code != 0) throw std::runtime_error("make_package_archive.py: " + run.err);
    return out;
  }

  // A package as the maker ships it: package.json first, then the artifacts.
  fs::path make_package(const Offer& offer, const std::vector<ArtifactFile>& files) {
    std::vector<Entry> entries{identity_of(offer)};
    for (const auto& entry : entries_of(files))
      entries.push_back(entry);
    return make_archive(entries);
  }

  Result<void> extract(const fs::path& archive, const Offer& offer) {
    return installation::extract_package(archive, destination(), offer);
  }
};

// --- Extraction -----------------------------------------------------------------------

TEST_F(Package, ExtractsDeclaredArtifactsWithTheirModes) {
  const std::vector<ArtifactFile> files{
      {"weights/model.gguf", std::string(200000, '\x01') + "end", 420},
      {"tools/convert", "#!/bin/sh\n", 493},
      {"template.jinja", "{{ messages }}", std::nullopt},
  };
  const Offer offer = model_offer(files);
  // Made before the umask is narrowed, so that extraction alone runs under it and not the script.
  const fs::path archive = make_package(offer, files);
  // A service umask that would otherwise leave 0600 files behind.
  const mode_t umask_before = ::umask(077);
  const auto result = extract(archive, offer);
  ::umask(umask_before);
  // Asserted after the umask is put back: a failing ASSERT returns at once and would otherwise
  // leave later tests with 077.
  ASSERT_EQ(code_of(result), "");

  for (const auto& file : files)
    EXPECT_EQ(read_file(destination() / file.path), file.content) << file.path;
  EXPECT_EQ(mode_of(destination() / "weights/model.gguf"), 0644u);
  EXPECT_EQ(mode_of(destination() / "tools/convert"), 0755u);
  // This artifact declares no mode and is not an executable, so it gets the private default; the
  // folder itself is private as well.
  EXPECT_EQ(mode_of(destination() / "template.jinja"), 0600u);
  EXPECT_EQ(mode_of(destination()), 0700u);
  EXPECT_EQ(read_file(destination() / "offer.json"),
            korvel::server::catalog::offer_to_pretty_json(offer).value());
  // The identity is read from the archive and compared, but not placed beside the artifacts.
  EXPECT_FALSE(fs::exists(destination() / "package.json"));
  std::size_t placed = 0;
  for (const auto& item : fs::recursive_directory_iterator(destination()))
    placed += item.is_regular_file();
  // Three artifacts and offer.json make four; folders met on the way add 0. The count would show a
  // stray file that no other line asks about.
  EXPECT_EQ(placed, files.size() + 1);
}

TEST_F(Package, ModesOfArtifactsThatDeclareNone) {
  // An engine offer of no distribution comes with package.json and takes the default modes.
  const std::vector<ArtifactFile> files{{"bin/server", "ELF", std::nullopt},
                                        {"lib/libggml.so", "so", std::nullopt}};
  Offer offer = engine_offer(files);
  offer.distribution.reset();
  ASSERT_EQ(code_of(extract(make_package(offer, files), offer)), "");
  EXPECT_EQ(mode_of(destination() / "bin/server"), 0700u);
  EXPECT_EQ(mode_of(destination() / "lib/libggml.so"), 0600u);

  EXPECT_EQ(installation::artifact_file_mode(offer, "bin/server"), 0700u);
  // The executable is matched by its exact spelling, so "bin/Server" is an ordinary file with
  // 0600. Once the offer names no executable, "bin/server" is one too.
  EXPECT_EQ(installation::artifact_file_mode(offer, "bin/Server"), 0600u);
  offer.executable.reset();
  EXPECT_EQ(installation::artifact_file_mode(offer, "bin/server"), 0600u);
}

TEST_F(Package, EnginePackagesHoldTheArtifactsAlone) {
  const std::vector<ArtifactFile> files{{"bin/server", "ELF", 493}, {"lib/a.so", "so", 420}};
  const Offer offer = engine_offer(files);
  ASSERT_EQ(code_of(extract(make_archive(entries_of(files)), offer)), "");
  EXPECT_EQ(mode_of(destination() / "bin/server"), 0755u);
  EXPECT_EQ(read_file(destination() / "lib/a.so"), "so");

  // The right number of entries, one of them a package.json nobody declared.
  std::vector<Entry> with_identity{identity_of(offer), entries_of(files)[0]};
  // Two entries for two artifacts pass the count, so the refusal comes from the name. Another
  // destination is used because the first extraction has filled the usual one.
  EXPECT_EQ(
      code_of(installation::extract_package(make_archive(with_identity), folder_ / "other", offer)),
      "UNDECLARED_ARTIFACT");
}

TEST_F(Package, EngineModeRulesComeBeforeTheFile) {
  const std::vector<ArtifactFile> files{{"bin/server", "ELF", 493}, {"lib/a.so", "so", 420}};
  // Builds a fresh offer for each case, so that the change made for one does not reach the next.
  const auto changed = [&](auto change) {
    Offer offer = engine_offer(files);
    change(offer);
    return offer;
  };
  const struct {
    const char* name;
    Offer offer;
    const char* code;
  } cases[] = {
      {"executable 0644", changed([](Offer& o) { o.artifacts[0].mode = 0644; }),
       "INVALID_ARTIFACT_MODE"},
      // The offer rules allow 0644 and 0755 alone, and they come first.
      {"executable 0775", changed([](Offer& o) { o.artifacts[0].mode = 0775; }),
       "INVALID_ARTIFACT"},
      {"library without mode", changed([](Offer& o) { o.artifacts[1].mode.reset(); }),
       "INVALID_ARTIFACT_MODE"},
      // Without a platform the rule does not apply; the missing file is then met.
      {"no platform", changed([](Offer& o) {
         o.platform.reset();
         o.artifacts[1].mode.reset();
       }),
       "STORAGE_UNAVAILABLE"},
      {"invalid offer", changed([](Offer& o) { o.sha256 = "short"; }), "INVALID_CATALOG"},
  };
  // The archive does not exist, which makes it a probe: a case with a code of its own was refused
  // before the file was opened, and STORAGE_UNAVAILABLE means that the rules were passed and the
  // file was reached.
  for (const auto& c : cases)
    EXPECT_EQ(code_of(extract(folder_ / "missing.zip", c.offer)), c.code) << c.name;
}

// The component's own offer file is written after the artifacts; an artifact of that name
// would be replaced by it, so the offer is refused before the archive is read.
TEST_F(Package, AnArtifactNamedLikeTheOfferFileIsRefused) {
  // The second name is the control: the same content under an ordinary name is accepted, so the
  // refusal rests on the name.
  for (const std::string name : {"offer.json", "weights.gguf"}) {
    SCOPED_TRACE(name);
    const std::vector<ArtifactFile> files{{"model.gguf", "GGUF", std::nullopt},
                                          {name, R"({"id":"other"})", std::nullopt}};
    const Offer offer = model_offer(files);
    // Each name has its own destination, so a missing folder after the refusal cannot be mixed up
    // with the other round.
    const fs::path at = folder_ / name / "component";
    const auto extracted = installation::extract_package(make_package(offer, files), at, offer);
    if (name == "offer.json") {
      EXPECT_EQ(code_of(extracted), "INVALID_PACKAGE_PATH");
      EXPECT_FALSE(fs::exists(at));
    } else {
      EXPECT_EQ(code_of(extracted), "");
    }
  }
  // The collision needs the exact name at the top of the package; the same name in a subfolder or
  // in another case is let through.
  EXPECT_EQ(code_of(installation::check_artifacts_leave_offer_file(model_offer(
                {{"sub/offer.json", "x", std::nullopt}, {"Offer.json", "y", std::nullopt}}))),
            "");
}

TEST_F(Package, BadInput) {
  const std::vector<ArtifactFile> files{{"model.bin", "weights", 420}, {"extra.txt", "x", 420}};
  const Offer offer = model_offer(files);
  const Entry identity = identity_of(offer);
  const Entry model{"model.bin", "weights"};
  const Entry extra{"extra.txt", "x"};
  // Three entries are expected, package.json and two artifacts. Replacing the third keeps the
  // count right; a fourth would stop at INVALID_PACKAGE_CONTENTS before its own name or data
  // mattered.
  const auto with_third = [&](Entry entry) {
    return std::vector<Entry>{identity, model, std::move(entry)};
  };

  // The same identity padded with white space to a declared size.
  const auto padded_identity = [&](std::size_t size) {
    Entry e = identity;
    // White space after a JSON value does not change its meaning, so the size is the one thing
    // tested. resize would cut the text if the size were below the identity's length, so callers
    // pass more than that.
    e.data.resize(size, ' ');
    return e;
  };

  // Three identities that each stray from the offer in one member: one added, one left out, one
  // changed. The added one must be refused as well, so comparing just the offer's own members
  // would not do.
  json::JsonValue with_digest = installation::package_identity_value(offer);
  with_digest["sha256"] = offer.sha256;
  json::JsonValue without_license = installation::package_identity_value(offer);
  without_license.erase("license");
  json::JsonValue other_version = installation::package_identity_value(offer);
  other_version["version"] = "1.0.1";

  const fs::path good = make_archive({identity, model, extra});
  const std::string good_bytes = read_file(good);
  // A ZIP file keeps its directory at the end, so the first half has lost it.
  write_file(folder_ / "truncated.zip", good_bytes.substr(0, good_bytes.size() / 2));
  write_file(folder_ / "text.zip", "this is no archive at all, only some words of text");
  // Info-ZIP's traditional encryption of the third entry.
  write_file(folder_ / "encrypted" / "extra.txt", "x");
  // Starts from the good archive, deletes extra.txt and adds it again with a password, so the
  // count and the other two entries stay as they were.
  fs::copy(good, folder_ / "encrypted.zip");
  ASSERT_EQ(run_program(KORVEL_ZIP, {"-q", "-d", (folder_ / "encrypted.zip").string(), "extra.txt"})
                .exit_code,
            0);
  // Run inside the folder that holds the file, so that the entry is stored as "extra.txt" without
  // leading folders.
  const auto zipped =
      run_program(KORVEL_ZIP, {"-P", "secret", (folder_ / "encrypted.zip").string(), "extra.txt"},
                  folder_ / "encrypted");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.err;

  const struct {
    const char* name;
    fs::path archive;
    // Empty for the case that succeeds, a package.json of exactly 1048576 bytes; one byte more is
    // refused.
    const char* code;
    bool destination_made;  // the failure comes after the destination was created
  } cases[] = {
      {"not a ZIP archive", folder_ / "text.zip", "INVALID_PACKAGE", false},
      {"truncated", folder_ / "truncated.zip", "INVALID_PACKAGE", false},
      {"missing file", folder_ / "missing.zip", "STORAGE_UNAVAILABLE", false},
      {"one entry too many", make_archive({identity, model, extra, {"more.txt", "m"}}),
       "INVALID_PACKAGE_CONTENTS", false},
      {"one entry too few", make_archive({identity, model}), "INVALID_PACKAGE_CONTENTS", false},
      {"no package.json", make_archive({model, extra, {"package.jso", "{}"}}),
       "PACKAGE_IDENTITY_MISSING", false},
      {"package.json in another case",
       make_archive({{"Package.json", identity.data}, model, extra}), "PACKAGE_IDENTITY_MISSING",
       false},
      {"package.json compressed with bzip2",
       make_archive({{"package.json", identity.data, "bzip2"}, model, extra}),
       "PACKAGE_IDENTITY_MISSING", false},
      {"package.json of exactly 1 MiB", make_archive({padded_identity(1'048'576), model, extra}),
       "", true},
      {"package.json one byte over 1 MiB", make_archive({padded_identity(1'048'577), model, extra}),
       "INVALID_PACKAGE", false},
      {"package.json inflating past its declared size",
       make_archive({[&] {
                       Entry e = padded_identity(1'048'577);
                       // The archive states the short length of the real identity while 1048577
                       // bytes come out of the stream, so the refusal has to come from the data
                       // read and not from the stated size.
                       e.declared_size = identity.data.size();
                       return e;
                     }(),
                     model, extra}),
       "INVALID_PACKAGE", false},
      {"package.json not JSON", make_archive({{"package.json", "{\"id\":"}, model, extra}),
       "INVALID_PACKAGE", false},
      {"package.json with a CRC error",
       make_archive(
           {{"package.json", identity.data, "stored", {}, {}, {}, true, {}, true}, model, extra}),
       "INVALID_PACKAGE", false},
      {"identity of another version",
       make_archive({{"package.json", json::write_json_compact(other_version)}, model, extra}),
       "PACKAGE_IDENTITY_MISMATCH", false},
      {"identity still holding sha256",
       make_archive({{"package.json", json::write_json_compact(with_digest)}, model, extra}),
       "PACKAGE_IDENTITY_MISMATCH", false},
      {"identity without license",
       make_archive({{"package.json", json::write_json_compact(without_license)}, model, extra}),
       "PACKAGE_IDENTITY_MISMATCH", false},
      {"CRC error",
       make_archive(with_third({"extra.txt", "x", "stored", {}, {}, {}, true, {}, true})),
       "INVALID_PACKAGE", true},
      {"bzip2 entry", make_archive(with_third({"extra.txt", "x", "bzip2"})), "INVALID_PACKAGE",
       true},
      {"encrypted entry", folder_ / "encrypted.zip", "INVALID_PACKAGE", true},
      {"Model.bin beside model.bin", make_archive(with_third({"Model.bin", "weights"})),
       "INVALID_PACKAGE_PATH", true},
      {"../x", make_archive(with_third({"../x", "x"})), "INVALID_PACKAGE_PATH", true},
      {"/x", make_archive(with_third({"/x", "x"})), "INVALID_PACKAGE_PATH", true},
      {"a\\b", make_archive(with_third({"a\\b", "x"})), "INVALID_PACKAGE_PATH", true},
      {"CON.txt", make_archive(with_third({"CON.txt", "x"})), "INVALID_PACKAGE_PATH", true},
      {"folder entry", make_archive(with_third({"extra/", "", "stored", 040755})),
       "INVALID_PACKAGE_PATH", true},
      {"symbolic link", make_archive(with_third({"extra.txt", "/etc/passwd", "stored", 0120777})),
       "INVALID_PACKAGE_PATH", true},
      {"set-user-id file", make_archive(with_third({"extra.txt", "x", "stored", 0104755})),
       "INVALID_PACKAGE_PATH", true},
      {"sticky file", make_archive(with_third({"extra.txt", "x", "stored", 0101644})),
       "INVALID_PACKAGE_PATH", true},
      {"MS-DOS folder", make_archive(with_third({"extra.txt", "x", "stored", {}, 0, 0x10})),
       "INVALID_PACKAGE_PATH", true},
      {"undeclared entry", make_archive(with_third({"other.txt", "x"})), "UNDECLARED_ARTIFACT",
       true},
      {"declared size differs", make_archive(with_third({"extra.txt", "xy"})), "INTEGRITY_FAILED",
       true},
      {"content differs", make_archive(with_third({"extra.txt", "y"})), "INTEGRITY_FAILED", true},
      {"data longer than declared",
       make_archive(with_third(
           {"extra.txt", "x" + std::string(300000, 'x'), "deflated", {}, {}, {}, true, 1})),
       "INTEGRITY_FAILED", true},
      {"stored data longer than declared",
       make_archive(with_third({"extra.txt", "xx", "stored", {}, {}, {}, true, 1})),
       "INTEGRITY_FAILED", true},
  };
  for (const auto& c : cases) {
    // Files left by an earlier case would fail the next one as an existing target, and would spoil
    // the check on whether the destination was made.
    fs::remove_all(folder_ / "staging");
    EXPECT_EQ(code_of(extract(c.archive, offer)), c.code) << c.name;
    // Nothing the caller would publish: no destination before the entries are reached, and
    // never an offer.json after a failure.
    if (*c.code != '\0') {
      // False means that the package was refused as a whole, by its count or its identity. True
      // means that entries were already being worked through, so partial files may lie there.
      EXPECT_EQ(fs::exists(destination()), c.destination_made) << c.name;
      EXPECT_FALSE(fs::exists(destination() / "offer.json")) << c.name;
    }
  }
}

// Full Unicode lower-casing: "été.bin" and "ÉTÉ.bin" are one name; the first is placed.
TEST_F(Package, NonAsciiNamesEqualButForCase) {
  // The bytes C3 A9 are "é" and C3 89 are "É". Lowering ASCII letters alone would leave the two
  // names different, and the second would be reported as undeclared instead of as a clash.
  const std::vector<ArtifactFile> files{{"\xC3\xA9t\xC3\xA9.bin", "a", 420}, {"b.bin", "b", 420}};
  const Offer offer = model_offer(files);
  EXPECT_EQ(
      code_of(extract(
          make_archive({identity_of(offer), {files[0].path, "a"}, {"\xC3\x89T\xC3\x89.bin", "a"}}),
          offer)),
      "INVALID_PACKAGE_PATH");
  // The clash is met at the third entry, when the first artifact is already written. A failure
  // leaves such files in place, and the missing offer.json is what tells the folder from a
  // finished one.
  EXPECT_EQ(read_file(destination() / files[0].path), "a");
  EXPECT_FALSE(fs::exists(destination() / "offer.json"));
}

TEST_F(Package, MembersInAnotherOrderAndMsDosEntriesAreAccepted) {
  const std::vector<ArtifactFile> files{{"model.bin", "weights", 420}, {"extra.txt", "x", 420}};
  const Offer offer = model_offer(files);
  const json::JsonValue identity = installation::package_identity_value(offer);
  std::vector<std::string> keys;
  for (const auto& item : identity.items())
    keys.push_back(item.key());
  // The JSON object keeps its members in the order of insertion, so this one holds the same
  // members backwards. Their order must not count when the identity is compared with the offer.
  json::JsonValue reversed = json::JsonValue::object();
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    reversed[*key] = identity[*key];
  // An MS-DOS read-only file, a plain MS-DOS file and zero attributes.
  const auto archive =
      make_archive({{"model.bin", "weights", "deflated", {}, 0, 0x01},
                    {"package.json", json::write_json_compact(reversed), "deflated", {}, 3, 0},
                    {"extra.txt", "x", "stored", {}, 0, 0x20}});
  // Here package.json is the second entry, so it has to be found by its name and not by its place.
  ASSERT_EQ(code_of(extract(archive, offer)), "");
  // The read-only attribute in the archive does not reach the disk; the mode is the offer's 420,
  // which is 0644.
  EXPECT_EQ(mode_of(destination() / "model.bin"), 0644u);
}

// A deflate stream that runs past its declared size stops at the artifact's size: the disk
// never takes more than the offer declared.
TEST_F(Package, DataPastItsDeclaredSizeIsNeverWritten) {
  const std::vector<ArtifactFile> files{{"model.bin", "w", 420}, {"b.bin", "b", 420}};
  const Offer offer = model_offer(files);
  // Offer and archive both state 1 byte for model.bin, while the stream inflates to 4 << 20 =
  // 4194304 bytes. The stated sizes agree, so the excess shows only as the data is read.
  const auto archive =
      make_archive({identity_of(offer),
                    {"model.bin", std::string(4 << 20, 'w'), "deflated", {}, {}, {}, true, 1},
                    {"b.bin", "b"}});
  EXPECT_EQ(code_of(extract(archive, offer)), "INTEGRITY_FAILED");
  EXPECT_LE(fs::file_size(destination() / "model.bin"), 1u);
}

TEST_F(Package, AnExistingTargetIsAStorageError) {
  const std::vector<ArtifactFile> files{{"lib/a.bin", "a", 420}, {"b.bin", "b", 420}};
  const Offer offer = model_offer(files);
  // Placed before the extraction at the path of the first artifact, as an interrupted attempt
  // might leave it.
  write_file(destination() / "lib" / "a.bin", "left over");
  EXPECT_EQ(code_of(extract(make_package(offer, files), offer)), "STORAGE_UNAVAILABLE");
  // The old content is still there: an existing path is refused and not written over.
  EXPECT_EQ(read_file(destination() / "lib" / "a.bin"), "left over");
}

// Names are read as the ZIP format defines them: UTF-8 only where general-purpose bit 11 says
// so, CP437 otherwise. Info-ZIP's zip 3.0 stores a UTF-8 name without the bit, so it reads as
// other characters and matches no declared path; python's zipfile sets the bit.
TEST_F(Package, NamesWithoutTheUtf8FlagReadAsCp437) {
  const std::string name = "m\xC3\xBC.bin";  // "mü.bin"
  const std::vector<ArtifactFile> files{{name, "w", 420}, {"b.bin", "b", 420}};
  const Offer offer = model_offer(files);
  ASSERT_EQ(code_of(extract(make_package(offer, files), offer)), "");
  EXPECT_EQ(read_file(destination() / name), "w");

  // The extraction above succeeded and filled the destination. Left in place, its files would fail
  // the next attempt as existing targets and hide the code under test.
  fs::remove_all(folder_ / "staging");
  // Without the flag the bytes C3 BC are read as the two CP437 characters "├╝", so the entry is
  // called "m├╝.bin" and matches no declared path.
  EXPECT_EQ(code_of(extract(make_archive({identity_of(offer),
                                          {name, "w", "deflated", {}, {}, {}, false},
                                          {"b.bin", "b"}}),
                            offer)),
            "UNDECLARED_ARTIFACT");

  fs::remove_all(folder_ / "staging");
  const fs::path tree = folder_ / "info-zip";
  write_file(tree / "package.json", identity_of(offer).data);
  write_file(tree / name, "w");
  write_file(tree / "b.bin", "b");
  const fs::path archive = folder_ / "info-zip.zip";
  // Started in the folder of the files, so that the entries get plain names without leading
  // folders and the count of three is right.
  const auto zipped =
      run_program(KORVEL_ZIP, {"-q", "-X", archive.string(), "package.json", name, "b.bin"}, tree);
  ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
  EXPECT_EQ(code_of(extract(archive, offer)), "UNDECLARED_ARTIFACT");
}

// --- Small rules ----------------------------------------------------------------------

TEST(PackageIdentity, TheOfferWithoutDownloadMembers) {
  Offer offer = model_offer({{"model.bin", "w", 420}});
  const json::JsonValue value = installation::package_identity_value(offer);
  std::vector<std::string> keys;
  for (const auto& item : value.items())
    keys.push_back(item.key());
  // Compared as a list, so the order is fixed along with the set. The address, size, digest and
  // signature of the download are absent: a package cannot contain its own digest.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "kind", "name", "version", "platform", "architecture", "backend",
                      "artifacts", "executable", "weights", "projector", "chat_template",
                      "compatible_engines", "capabilities", "context", "license"}));
  // A member without a value is written as null and not left out. The distribution differs: it is
  // missing from the list above and appears once it is set.
  EXPECT_TRUE(value["platform"].is_null());

  offer.distribution = "wevra-files";
  const json::JsonValue with_distribution = installation::package_identity_value(offer);
  EXPECT_EQ(with_distribution["distribution"], "wevra-files");
  EXPECT_FALSE(with_distribution.contains("signature"));
}

TEST(ZipEntryUnixMode, Table) {
  // Host numbers as the ZIP format defines them; they decide how an entry's external attributes
  // are to be read.
  constexpr std::uint8_t dos = 0, unix_host = 3, ntfs = 10, vfat = 14;
  const struct {
    std::uint8_t host;
    // A Unix host keeps the mode in the upper 16 bits, so 0100644 << 16 gives 0100644. For MS-DOS
    // the low bits are translated: 0x10 marks a folder and 0x01 takes the write bits away, so 0x11
    // becomes 040555.
    std::uint32_t attributes;
    // None when the attributes are zero or the host is neither of the two that are understood.
    // That is not the same as 0, which a Unix host gives when the attributes are set but their
    // upper half is empty.
    std::optional<std::uint32_t> mode;
  } cases[] = {
      {unix_host, 0100644u << 16, 0100644},
      {unix_host, (0120777u << 16) | 0x20, 0120777},
      {unix_host, 0104755u << 16, 0104755},
      {unix_host, 0x20, 0},  // MS-DOS bits alone: no Unix mode bits
      {unix_host, 0, std::nullopt},
      {dos, 0x20, 0100664},
      {dos, 0x10, 040775},
      {dos, 0x01, 0100444},
      {dos, 0x11, 040555},
      {dos, 0, std::nullopt},
      {ntfs, 0100644u << 16, std::nullopt},
      {vfat, 0x20, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installation::zip_entry_unix_mode(c.host, c.attributes), c.mode)
        << int(c.host) << " " << std::oct << c.attributes;
}

TEST(PackageReadError, Table) {
  using Kind = installation::PackageReadFault::Kind;
  // Damaged or cut-off data is the fault of the package and gives 400. A failing disk gives 500,
  // with a full one set apart as 507.
  const struct {
    installation::PackageReadFault fault;
    Error error;
  } cases[] = {
      {{Kind::invalid_data, {}}, {"INVALID_PACKAGE", 400}},
      {{Kind::unexpected_end, {}}, {"INVALID_PACKAGE", 400}},
      {{Kind::io, IoError::from_errno(ENOSPC)}, {"STORAGE_SPACE_EXHAUSTED", 507}},
      {{Kind::io, IoError::from_errno(EIO)}, {"STORAGE_UNAVAILABLE", 500}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installation::package_read_error(c.fault), c.error);
}

TEST(PackageKey, TheBuiltInKeyAndBrokenForms) {
  const std::string_view built_in = installation::built_in_package_key();
  // 152 characters of base64 and a line feed. The broken forms below are cut from this text at
  // 152, so they depend on this length.
  EXPECT_EQ(built_in.size(), 153u);
  ASSERT_TRUE(installation::package_public_key());
  EXPECT_EQ(installation::package_public_key()->key.size(), 32u);

  const std::string body(built_in.substr(0, 152));
  // Decoded, the key is a short text of a comment line and a key line, which lets the cases below
  // remove or shorten one of them and encode the rest correctly again.
  const std::string file = korvel::base::crypto::decode_base64_canonical(body).value();
  const Error invalid{"INVALID_PUBLIC_KEY", 503};
  const std::vector<std::string> broken{
      body,  // no closing line feed
      "",
      "\n",
      " " + body + "\n",
      // The key line cut short. Cutting the base64 text instead would sometimes leave a
      // whole file: the key id in the comment has no leading zeros, so its length varies.
      korvel::base::crypto::base64_encode(file.substr(0, file.size() - 4) + "\n") + "\n",
      // The key line alone, without its comment line.
      korvel::base::crypto::base64_encode(file.substr(file.find('\n') + 1)) + "\n",
  };
  for (const std::string& text : broken) {
    // Whatever is wrong with the text, the answer has to be the same error and not a key that is
    // partly read.
    const auto key = installation::read_package_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), invalid) << text;
  }
}

// --- Signatures -----------------------------------------------------------------------

class PackageSignature : public ::testing::Test {
 protected:
  TempFolder folder_;

  // The minisign signature file of `file`, signed with `secret_key`.
  std::string sign(const fs::path& file, const fs::path& secret_key,
                   std::vector<std::string> extra = {}) {
    // Each call for one package writes to this same path and replaces the signature before it. The
    // callers are not affected, because the text is read back and returned at once.
    const fs::path out = file.string() + ".minisig";
    std::vector<std::string> arguments{"-S",          "-s", secret_key.string(), "-m",
                                       file.string(), "-x", out.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto run = run_program(KORVEL_MINISIGN, arguments);
    if (run.exit_code != 0) throw std::runtime_error("minisign -S: " + run.err);
    return read_file(out);
  }

  // A package file and an offer that describes it, signed with the build's test key.
  std::pair<fs::path, Offer> signed_package(const std::string& content) {
    // File, size, digest and signature all describe the same bytes, so verification succeeds until
    // a test changes one of them.
    const fs::path file = folder_ / "package.zip";
    write_file(file, content);
    Offer offer = model_offer({{"model.bin", "w", 420}});
    offer.download_bytes = content.size();
    offer.sha256 = korvel::base::crypto::sha256_hex(content);
    // The offer carries the whole signature file as base64, its comment lines included, and not
    // the bare signature.
    offer.signature =
        korvel::base::crypto::base64_encode(sign(file, KORVEL_WEVRA_PACKAGE_TEST_SECRET_KEY));
    return {file, offer};
  }

  // The option -W makes a key without a password, so that neither making it nor signing with it
  // waits for input.
  fs::path other_secret_key() {
    const fs::path secret = folder_ / "other.key";
    const auto run =
        run_program(KORVEL_MINISIGN,
                    {"-G", "-W", "-p", (folder_ / "other.pub").string(), "-s", secret.string()});
    if (run.exit_code != 0) throw std::runtime_error("minisign -G: " + run.err);
    return secret;
  }
};

TEST_F(PackageSignature, Outcomes) {
  // Over one 64 KiB block, so the digests see several.
  const std::string content(150000, 'p');
  const auto package = signed_package(content);
  const fs::path& file = package.first;
  const Offer& offer = package.second;
  const auto with = [&](auto change) {
    Offer changed = offer;
    change(changed);
    return changed;
  };
  const auto b64 = [](const std::string& text) {
    return korvel::base::crypto::base64_encode(text);
  };
  // A correct signature of the very same file, but by a key that the installation does not know.
  const std::string other = b64(sign(file, other_secret_key()));
  // The right key, but minisign's older form, which signs the file itself instead of its hash. It
  // is refused although the signature is genuine.
  const std::string legacy = b64(sign(file, KORVEL_WEVRA_PACKAGE_TEST_SECRET_KEY, {"-l"}));
  const std::string good = offer.signature;

  // White space around the base64 text is tolerated, a character outside its alphabet is not. The
  // digest is compared as text, so the same value in upper case does not match.
  const struct {
    const char* name;
    Offer offer;
    const char* code;
  } cases[] = {
      {"good", offer, ""},
      {"trailing line break", with([&](Offer& o) { o.signature = good + "\n"; }), ""},
      {"surrounding white space", with([&](Offer& o) { o.signature = "  " + good + "\t"; }), ""},
      {"length differs", with([](Offer& o) { o.download_bytes += 1; }), "INTEGRITY_FAILED"},
      {"digest differs", with([](Offer& o) { o.sha256[0] = o.sha256[0] == 'a' ? 'b' : 'a'; }),
       "INTEGRITY_FAILED"},
      {"digest in upper case",
       with([](Offer& o) { std::ranges::transform(o.sha256, o.sha256.begin(), ::toupper); }),
       "INTEGRITY_FAILED"},
      {"other key", with([&](Offer& o) { o.signature = other; }), "INVALID_SIGNATURE"},
      {"legacy form", with([&](Offer& o) { o.signature = legacy; }), "INVALID_SIGNATURE"},
      {"not base64", with([](Offer& o) { o.signature = "not base64!"; }), "INVALID_SIGNATURE"},
      {"empty", with([](Offer& o) { o.signature.clear(); }), "INVALID_SIGNATURE"},
      {"not UTF-8", with([&](Offer& o) { o.signature = b64("untrusted comment: \xff\n"); }),
       "INVALID_SIGNATURE"},
      {"not a signature file", with([&](Offer& o) { o.signature = b64("hello\n"); }),
       "INVALID_SIGNATURE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(installation::verify_signature(file, c.offer)), c.code) << c.name;
}

TEST_F(PackageSignature, ABadSignatureWinsOverAMatchingDigest) {
  const auto package = signed_package("original package bytes");
  const fs::path& file = package.first;
  const Offer& offer = package.second;
  // Has the same 22 bytes in length as the original, so the declared size still fits.
  const std::string tampered = "original package bytez";
  write_file(file, tampered);
  Offer matching = offer;
  // With size and digest made to fit the changed file, the signature is the one check left that
  // can refuse it.
  matching.sha256 = korvel::base::crypto::sha256_hex(tampered);
  EXPECT_EQ(code_of(installation::verify_signature(file, matching)), "INVALID_SIGNATURE");
  // A file that cannot be opened is reported as a storage error and not as a bad signature.
  EXPECT_EQ(code_of(installation::verify_signature(folder_ / "missing.zip", offer)),
            "STORAGE_UNAVAILABLE");
}

TEST_F(PackageSignature, EnginePackagesAreCheckedByDigestAlone) {
  const std::string content = "engine archive";
  write_file(folder_ / "engine.zip", content);
  Offer offer = engine_offer({{"bin/server", "ELF", 493}});
  // An empty signature is refused for a model offer, so the success below shows that it is not
  // asked for here.
  offer.signature.clear();
  offer.download_bytes = content.size();
  offer.sha256 = korvel::base::crypto::sha256_hex(content);
  EXPECT_EQ(code_of(installation::verify_signature(folder_ / "engine.zip", offer)), "");
  // The digest still matches and just the length is off, 13 stated for 14 bytes, so the length has
  // to be checked on its own.
  offer.download_bytes -= 1;
  EXPECT_EQ(code_of(installation::verify_signature(folder_ / "engine.zip", offer)),
            "INTEGRITY_FAILED");
}

}  // namespace
