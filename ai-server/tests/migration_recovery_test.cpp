// The recovery of an interrupted storage move, from on-disk states that a crash leaves at each
// step of the move (built here by hand from a real journal), and the move itself through the
// library: phases, cancellation, a journal's checks, ownership and foreign files.
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/migration.hpp"
#include "korvel/server/component_storage/migration_recovery.hpp"
#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/component_storage/relocation.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Joins code and status into one comparable string, such as "INTEGRITY_FAILED 400".
std::string text(const base::Error& error) {
  return error.code + " " + std::to_string(error.status);
}
// Gives "ok" for any successful result and drops its value, so that results of different types can
// be compared with the same expected strings.
template <class T>
std::string outcome(const base::Result<T>& result) {
  return result ? "ok" : text(result.error());
}

// Describes a component without writing any files. Size and digest of each artifact come from the
// content passed in, so files written with the same content pass verification.
catalog::Offer component(const std::string& id, catalog::OfferKind kind,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  catalog::Offer offer;
  offer.id = id;
  offer.kind = kind;
  offer.name = id;
  offer.version = "1.0.0";
  // A placeholder digest of the right length for the whole download. The fixture replaces it for
  // the model, whose cached download has to match.
  offer.sha256 = std::string(64, 'a');
  // The length of "abc", the content of the model's cached download.
  offer.download_bytes = 3;
  for (const auto& [path, content] : files)
    offer.artifacts.push_back(
        {path, content.size(), base::crypto::sha256_hex(content), std::nullopt});
  return offer;
}

// A data directory holding an engine and a model, a new root, and the journal of a move of
// both to it, not yet written.
struct Fixture {
  // Declared first because the paths below are built from it, and destroyed last so the folder
  // outlives its users.
  TempFolder temp;
  fs::path data = temp / "data";
  fs::path next_root = temp / "next";
  std::shared_ptr<StorageRecord> record;
  // The order fixes the entry numbers used by the tests: 0 is the engine with one artifact, 1 is
  // the model with two.
  std::vector<catalog::Offer> installed{
      component("eng", catalog::OfferKind::engine, {{"bin/llama-server", "program"}}),
      component("mod", catalog::OfferKind::model, {{"weights/a.gguf", "weights"}, {"b.txt", "b"}}),
  };
  Journal journal;
  fs::path staging;

  Fixture() {
    record = *prepare_storage_layout(data);
    for (const catalog::Offer& offer : installed) {
      const fs::path folder = data / component_key(offer);
      for (const catalog::Artifact& artifact : offer.artifacts) {
        fs::create_directories((folder / artifact.path).parent_path());
        // The contents must be those declared for the components above, or the digests will not
        // match. "b.txt" is tested first because it also begins with 'b'; the other path that
        // does, "bin/llama-server", gets "program".
        write_file(folder / artifact.path, artifact.path == "b.txt"
                                               ? "b"
                                               : (artifact.path[0] == 'b' ? "program" : "weights"));
      }
      write_file(folder / "offer.json", *catalog::offer_to_pretty_json(offer));
    }
    // A cached download of the model in the data directory's downloads.
    write_file(data / "downloads" / ("mod-" + std::string(64, 'a') + ".part"), "abc");
    // From here the model's digest is the real one of "abc". Its offer.json is written again and
    // the download renamed to carry it, and all this must come before the entries are collected
    // from the installed offers.
    installed[1].sha256 = base::crypto::sha256_hex("abc");
    write_file(data / "models/mod/offer.json", *catalog::offer_to_pretty_json(installed[1]));
    fs::rename(data / "downloads" / ("mod-" + std::string(64, 'a') + ".part"),
               data / "downloads" / ("mod-" + installed[1].sha256 + ".part"));
    const fs::path root = *resolve_storage_root(*record, next_root.native());
    // From now on the resolved form of the path is used, so that the strings in the journal agree
    // with what the library resolves.
    next_root = root;
    auto entries = collect_migration_entries(*record, next_root, installed);
    EXPECT_TRUE(entries) << text(entries.error());
    journal.id = base::new_uuid_text();
    journal.previous = *record->layout();
    // The next layout starts as a copy of the previous one and differs in its revision, one
    // higher, its root, its transaction and the places of the two components. The tests that break
    // a journal's rules each spoil one part of this.
    journal.next = journal.previous;
    journal.next.revision += 1;
    journal.next.root = next_root.native();
    journal.next.transaction = journal.id;
    for (const catalog::Offer& offer : installed)
      journal.next.locations[component_key(offer)] = next_root.native();
    journal.entries = *entries;
    // The folder name carries the journal's id, which ties the staged copies to this one move.
    staging = next_root / (".korvel-migration-" + journal.id);
  }

  // Kept apart from the constructor so that a test can change the journal before it reaches the
  // disk.
  void write_journal() { ASSERT_EQ(outcome(write_migration_journal(data, journal)), "ok"); }

  // A copy of entry `k` at `folder` (with or without the move's marker), `files` of its files.
  void copy(std::size_t k, const fs::path& folder, bool marker, std::size_t files = 99) {
    const Entry& entry = journal.entries[k];
    fs::create_directories(folder);
    // The marker holds the id of the move, so a folder can be recognised as belonging to it or to
    // another one.
    if (marker) write_file(folder / ".korvel-migration-owner", journal.id);
    // Stops at whichever is smaller, the entry's file count or the limit. The default of 99 is
    // more than any entry here has; 0 leaves a folder with just its marker.
    for (std::size_t f = 0; f < entry.files.size() && f < files; ++f) {
      fs::create_directories((folder / entry.files[f].path).parent_path());
      fs::copy_file(fs::path(entry.source) / entry.files[f].path, folder / entry.files[f].path);
    }
  }
  // Staging has two levels of markers: one for the staging folder, written once, and one in the
  // component's own folder. Calling this for a second entry keeps the first.
  void stage(std::size_t k, std::size_t files = 99) {
    fs::create_directories(staging);
    if (!fs::exists(staging / ".korvel-migration-owner"))
      write_file(staging / ".korvel-migration-owner", journal.id);
    copy(k, staging / journal.entries[k].key, true, files);
  }
  // Copies from the source and not from the staging folder, so a row can show a published entry
  // without having staged it.
  void publish(std::size_t k) { copy(k, next_root / journal.entries[k].key, true); }
  // The layout as the switching step leaves it, on disk and in memory.
  void commit() { ASSERT_EQ(outcome(commit_storage_layout(*record, journal.next)), "ok"); }

  bool journal_kept() const { return fs::exists(data / "component-migration.json"); }
  // Whether both components are whole in `root` (their declared files and offer.json).
  bool whole_at(const fs::path& root) const {
    // Checks against the journal's list of files, so an altered or missing file makes the whole
    // root count as not whole.
    for (const Entry& entry : journal.entries)
      if (outcome(verify_component_files(root / entry.key, entry.files)) != "ok") return false;
    return true;
  }
  // Looks at the two component folders alone. The root itself and its parent folders may still be
  // there.
  bool gone_at(const fs::path& root) const {
    return !fs::exists(root / "models/mod") && !fs::exists(root / "engines/eng");
  }
};

// One state of the disk and what recovery must make of it. The builder is a plain function
// pointer, so the lambdas cannot capture and work on the fixture they are given.
struct Row {
  const char* state;
  void (*build)(Fixture&);
  const char* expected;  // "committed", "undone" or the error
};

TEST(MigrationRecovery, EachStateACrashLeavesIsFinishedOrUndoneAndARerunChangesNothing) {
  const Row rows[] = {
      {"journal only", [](Fixture&) {}, "undone"},
      {"empty staging folder without marker", [](Fixture& f) { fs::create_directories(f.staging); },
       "undone"},
      {"staging holding empty folders only, no marker",
       [](Fixture& f) { fs::create_directories(f.staging / "models/mod/weights"); }, "undone"},
      {"first entry staged in part",
       [](Fixture& f) {
         // The engine's folder has its marker but no file yet, and the model has at most two of
         // its files. Such incomplete copies can be thrown away, since the sources are untouched.
         f.stage(0, 0);
         f.stage(1, 2);
       },
       "undone"},
      {"one published, one staged",
       [](Fixture& f) {
         // The crash falls between publishing the two entries. The layout still names the old
         // root, so even the finished copy is taken back.
         f.publish(0);
         f.stage(1);
       },
       "undone"},
      {"staged folder emptied, marker deleted, sub-folders left",
       [](Fixture& f) {
         // The state of an undo that was itself interrupted: the model's files and marker are
         // gone, and only empty folders remain under the marked staging folder.
         f.stage(1);
         fs::remove_all(f.staging / "models/mod");
         fs::create_directories(f.staging / "models/mod/weights");
       },
       "undone"},
      {"switched",
       [](Fixture& f) {
         // The layout now carries the journal's transaction. From this point the move counts as
         // done, and recovery goes forward by clearing the old places.
         f.publish(0);
         f.publish(1);
         f.commit();
       },
       "committed"},
      {"switched, old engine already gone",
       [](Fixture& f) {
         // The cleanup after the switch had already begun: the old engine is gone, and so is the
         // marker on its new copy. Recovery must accept both as finished work.
         f.publish(0);
         f.publish(1);
         f.commit();
         fs::remove_all(f.data / "engines/eng");
         fs::remove(f.next_root / "engines/eng/.korvel-migration-owner");
       },
       "committed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    Fixture f;
    // Written before the state is built, as each row describes a move that has already been
    // recorded.
    f.write_journal();
    row.build(f);
    auto recovered = recover_component_migration(*f.record);
    ASSERT_TRUE(recovered) << text(recovered.error());
    // A filled result means that a journal was found and dealt with; the rerun below gets an empty
    // one.
    ASSERT_TRUE(*recovered);
    const bool committed = std::string(row.expected) == "committed";
    EXPECT_EQ((*recovered)->committed, committed);
    EXPECT_FALSE(f.journal_kept());
    EXPECT_FALSE(fs::exists(f.staging));
    // Which side survives depends on the switch alone: the new root after it, the data directory
    // before it. The other side must hold neither component.
    const fs::path kept = committed ? f.next_root : f.data;
    const fs::path cleared = committed ? f.data : f.next_root;
    EXPECT_TRUE(f.whole_at(kept));
    EXPECT_TRUE(f.gone_at(cleared));
    EXPECT_FALSE(fs::exists(kept / "models/mod/.korvel-migration-owner"));
    // The cached download goes away with the old copies of a committed move, and stays in place
    // when the move is undone.
    EXPECT_EQ(fs::exists(f.data / "downloads" / ("mod-" + f.installed[1].sha256 + ".part")),
              !committed);
    EXPECT_EQ(f.record->layout()->transaction == f.journal.id, committed);
    // With the journal gone there is nothing left to recover, so the second run succeeds without
    // doing anything.
    auto again = recover_component_migration(*f.record);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(MigrationRecovery, WhatItMustNotDeleteStopsItWithTheJournalKept) {
  const Row rows[] = {
      {"published copy of a committed move altered",
       [](Fixture& f) {
         f.publish(0);
         f.publish(1);
         f.commit();
         // "c" is as long as the "b" it replaces, so the size cannot give the change away and the
         // digest has to.
         write_file(f.next_root / "models/mod/b.txt", "c");
       },
       "INTEGRITY_FAILED 400"},
      {"cached download shorter than the complete one",
       [](Fixture& f) {
         f.publish(0);
         f.publish(1);
         f.commit();
         // Two of the three bytes of "abc": a download that is still incomplete under the name of
         // the complete one.
         write_file(f.data / "downloads" / ("mod-" + f.installed[1].sha256 + ".part"), "ab");
       },
       "INTEGRITY_FAILED 400"},
      {"published copy of an uncommitted move altered",
       [](Fixture& f) {
         f.publish(0);
         f.publish(1);
         write_file(f.next_root / "models/mod/b.txt", "c");
       },
       "INTEGRITY_FAILED 400"},
      {"a user's file in an old folder after the switch",
       [](Fixture& f) {
         f.publish(0);
         f.publish(1);
         f.commit();
         // The move's list of files does not contain this one, so it must survive even though its
         // folder is being cleared.
         write_file(f.data / "engines/eng/bin/notes.txt", "mine");
       },
       "COMPONENT_UNMANAGED_FILES 409"},
      {"a marker of another move",
       [](Fixture& f) {
         f.publish(0);
         // A valid id, but not the one of this journal, so the folder counts as someone else's.
         write_file(f.next_root / "engines/eng/.korvel-migration-owner", base::new_uuid_text());
       },
       "COMPONENT_MIGRATION_OWNERSHIP 400"},
      {"a staged folder with files but no marker",
       [](Fixture& f) {
         // Removes the marker of the model's folder only; the one of the staging folder around it
         // stays. Empty folders without a marker may be cleared, but these hold files.
         f.stage(1);
         fs::remove(f.staging / "models/mod/.korvel-migration-owner");
       },
       "STORAGE_UNAVAILABLE 500"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    Fixture f;
    f.write_journal();
    row.build(f);
    EXPECT_EQ(outcome(recover_component_migration(*f.record)), row.expected);
    // The journal is what a later start needs to try again, so a stopped recovery must leave it.
    EXPECT_TRUE(f.journal_kept());
    // The sources stay whole but where a committed move finished them already.
    if (std::string(row.state).find("user's file") != std::string::npos) {
      EXPECT_TRUE(fs::exists(f.data / "engines/eng/bin/notes.txt"));
      // The component's own file has been deleted while the user's file beside it remains, so this
      // recovery stops part of the way through the cleanup.
      EXPECT_FALSE(fs::exists(f.data / "engines/eng/bin/llama-server"));
    } else if (std::string(row.state).find("cached download") != std::string::npos) {
      // The copies are finished; the cache stays for its owner to complete or remove.
      EXPECT_TRUE(f.whole_at(f.next_root));
      EXPECT_TRUE(f.gone_at(f.data));
      EXPECT_TRUE(fs::exists(f.data / "downloads" / ("mod-" + f.installed[1].sha256 + ".part")));
    } else {
      // In the remaining rows recovery stops before it deletes any source, so the components can
      // still be used from the old place. This holds for the committed move as well, whose altered
      // copy is found before the old one is touched.
      EXPECT_TRUE(f.whole_at(f.data));
    }
  }
}

TEST(MigrationRecovery, JournalsThatBreakTheRulesAreRefusedAndKept) {
  struct Case {
    const char* name;
    // Changes the fixture's journal in memory before it is written, so the check of the object and
    // the recovery from the file see the same fault.
    void (*change)(Journal&);
    const char* expected;
  };
  const Case cases[] = {
      {"an id that is no UUID",
       [](Journal& j) {
         // The id and the transaction are changed together. Otherwise the rule that they must
         // agree would be broken too, and the case would not show which rule refused it.
         j.id = "not-a-uuid";
         j.next.transaction = j.id;
       },
       "COMPONENT_STORAGE_CORRUPT 400"},
      {"a braced id passes",
       [](Journal& j) {
         // The braced form of a UUID is accepted, as long as both places carry the same text.
         j.id = "{" + j.id + "}";
         j.next.transaction = j.id;
       },
       "ok"},
      {"next names another move", [](Journal& j) { j.next.transaction = base::new_uuid_text(); },
       "COMPONENT_STORAGE_CORRUPT 400"},
      {"revisions two apart", [](Journal& j) { j.next.revision += 1; },
       "COMPONENT_STORAGE_CORRUPT 400"},
      {"a source elsewhere", [](Journal& j) { j.entries[0].source += "x"; },
       "COMPONENT_STORAGE_CORRUPT 400"},
      {"a file path leaving the folder", [](Journal& j) { j.entries[0].files[0].path = "../x"; },
       "COMPONENT_STORAGE_CORRUPT 400"},
      {"a short digest", [](Journal& j) { j.entries[0].files[0].sha256 = "ab"; },
       "COMPONENT_STORAGE_CORRUPT 400"},
      {"a cache in a foreign folder", [](Journal& j) { j.entries[1].caches.at(0).first = "/tmp"; },
       "COMPONENT_STORAGE_CORRUPT 400"},
      {"a bad key", [](Journal& j) { j.entries[0].key = "model/eng"; },
       "INVALID_COMPONENT_LOCATION 400"},
      {"an unresolvable new root", [](Journal& j) { j.next.root += "-missing"; },
       "STORAGE_UNAVAILABLE 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f.journal);
    f.write_journal();
    // The rules are checked directly first and then through recovery, which has to refuse with the
    // same error. The passing case skips recovery, since this test is about refusals.
    EXPECT_EQ(outcome(validate_migration_journal(*f.record, f.journal)), c.expected);
    if (std::string(c.expected) != "ok") {
      EXPECT_EQ(outcome(recover_component_migration(*f.record)), c.expected);
      EXPECT_TRUE(f.journal_kept());
    }
  }
  Fixture f;
  // Text that is not complete JSON fails before any rule is looked at, and so gives another code
  // and a 503 instead of a 400.
  write_file(f.data / "component-migration.json", "{");
  EXPECT_EQ(outcome(recover_component_migration(*f.record)), "STORAGE_CORRUPT 503");
}

TEST(ComponentMigration, AMoveReportsItsPhasesInOrderAndACancelLeavesNothingBehind) {
  Fixture f;
  // Collects the phases with repeats in a row reduced to one, since progress is reported several
  // times within a phase. "copying" can still appear twice, once for each component.
  std::vector<std::string> phases;
  MigrationControl control{
      .progress = [&](std::string_view phase, std::uint64_t) -> base::Result<void> {
        if (phases.empty() || phases.back() != phase) phases.emplace_back(phase);
        return {};
      },
      .stopping = [] { return false; },
  };
  // The 1 is the layout revision that the caller believes is current. It is the same for a fresh
  // fixture, and the repeated call further down fails because the move has raised it to 2.
  auto moved = start_component_migration(*f.record, f.next_root, 1, true, f.installed, control);
  ASSERT_TRUE(moved) << text(moved.error());
  EXPECT_EQ(storage_result_to_value(*moved).dump(),
            R"({"changed":true,"moved":true,"cleanup_pending":false})");
  // Each component is copied and verified in turn. Publishing and switching come once, after both
  // are verified, so a bad copy is found before anything is published.
  EXPECT_EQ(phases, (std::vector<std::string>{"copying", "verifying", "copying", "verifying",
                                              "publishing", "switching"}));
  EXPECT_TRUE(f.whole_at(f.next_root));
  EXPECT_TRUE(f.gone_at(f.data));
  EXPECT_FALSE(f.journal_kept());
  // Read back from the disk, as the layout in memory alone would not show that the switch was
  // saved.
  auto layout = parse_storage_layout_json(read_file(f.data / "component-storage.json"));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->revision, 2u);
  EXPECT_TRUE(layout->transaction && base::parse_uuid_text(*layout->transaction));
  EXPECT_EQ(
      outcome(start_component_migration(*f.record, f.next_root, 1, true, f.installed, control)),
      "REVISION_CONFLICT 409");

  // Back again, cancelled after the first chunk: the sources and the layout stay.
  Fixture g;
  // Counts the progress reports: the first two return success and the third returns the error,
  // which the move has to pass on to its caller.
  int reports = 0;
  MigrationControl cancelling{
      .progress = [&](std::string_view, std::uint64_t) -> base::Result<void> {
        if (++reports > 2) return base::fail("OPERATION_CANCELLED", 409);
        return {};
      },
      .stopping = [] { return false; },
  };
  EXPECT_EQ(
      outcome(start_component_migration(*g.record, g.next_root, 1, true, g.installed, cancelling)),
      "OPERATION_CANCELLED 409");
  EXPECT_TRUE(g.whole_at(g.data));
  EXPECT_TRUE(g.gone_at(g.next_root));
  // This path carries the id of the fixture's own journal, which is never handed to the move. The
  // loop below therefore looks for anything with the staging prefix, whatever its id.
  EXPECT_FALSE(fs::exists(g.staging));
  EXPECT_FALSE(g.journal_kept());
  // A cancelled move must not use up a revision, so the caller can try again with the same number.
  EXPECT_EQ(g.record->layout()->revision, 1u);
  for (const auto& entry : fs::directory_iterator(g.next_root))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".korvel-migration")) << entry.path();
}

TEST(ComponentMigration, RootsInsideTheServersOwnFoldersAreRefused) {
  Fixture f;
  // The canonical form, so that the expected results do not depend on symbolic links in the path
  // of the temporary folder.
  const std::string data = fs::canonical(f.data).native();
  // {path, as a root or a folder made for one, as a folder the browser may show}
  const std::tuple<std::string, const char*, const char*> cases[] = {
      {data + "/models/x", "INVALID_COMPONENT_LOCATION 400", "INVALID_COMPONENT_LOCATION 400"},
      {data + "/firewall-plans", "INVALID_COMPONENT_LOCATION 400",
       "INVALID_COMPONENT_LOCATION 400"},
      // Everything else below the data directory: its record files and other folders, whose
      // names a folder made there would take, and a root there would fill.
      {data + "/models2", "INVALID_COMPONENT_LOCATION 400", "ok"},
      {data + "/user-files", "INVALID_COMPONENT_LOCATION 400", "ok"},
      {data + "/engine-keys/x", "INVALID_COMPONENT_LOCATION 400", "ok"},
      {data + "/capabilities", "INVALID_COMPONENT_LOCATION 400", "ok"},
      {data + "/profiles.json", "INVALID_COMPONENT_LOCATION 400", "ok"},
      {data + "/component-migration.json", "INVALID_COMPONENT_LOCATION 400", "ok"},
      {data, "ok", "ok"},  // the default root
      {data + "2", "ok", "ok"},
      {f.next_root.native() + "/engines/y", "ok", "ok"},  // not a stored root yet
      // Kernel and runtime trees, tmpfs ones among them: gone at the next boot.
      {"/dev/shm/x", "INVALID_COMPONENT_LOCATION 400", "INVALID_COMPONENT_LOCATION 400"},
      {"/run/x", "INVALID_COMPONENT_LOCATION 400", "INVALID_COMPONENT_LOCATION 400"},
      {"/proc/x", "INVALID_COMPONENT_LOCATION 400", "INVALID_COMPONENT_LOCATION 400"},
      {"/sys", "INVALID_COMPONENT_LOCATION 400", "INVALID_COMPONENT_LOCATION 400"},
      {"/running/x", "ok", "ok"},
  };
  // The first check is the stricter one, for a path that is to become a root; the second decides
  // what may be shown. Names are compared as whole path parts and not as text: "/run/x" is refused
  // while "/running/x" passes, and the data directory's name followed by "2" passes too.
  for (const auto& [path, as_root, shown] : cases) {
    EXPECT_EQ(outcome(check_location_outside_data_folders(*f.record, path)), as_root) << path;
    EXPECT_EQ(outcome(check_location_outside_storage_folders(*f.record, path)), shown) << path;
  }
  // The preview's rule is the same: refused before anything is made (a /proc path can not be
  // made at all, and once gave a storage error).
  for (const char* root : {"/dev/shm/korvel-root", "/run/korvel-root", "/proc/korvel-root"}) {
    EXPECT_EQ(outcome(resolve_storage_root(*f.record, root)), "INVALID_COMPONENT_LOCATION 400")
        << root;
    // A refusal must come before any folder is made, or the refused path would be left behind.
    EXPECT_FALSE(fs::exists(root)) << root;
  }
  // The nested path goes first. If refusing it had made its parent, the check of the parent in the
  // second round would find that.
  for (const std::string& root : {data + "/user-files/models", data + "/user-files"}) {
    EXPECT_EQ(outcome(resolve_storage_root(*f.record, root)), "INVALID_COMPONENT_LOCATION 400")
        << root;
    EXPECT_FALSE(fs::exists(root)) << root;
  }
  // The data directory is a valid root and resolves to itself, although the folders below it are
  // refused.
  EXPECT_EQ(resolve_storage_root(*f.record, data).value(), data);
  // None of a, b and c exists. The part that does exist is made canonical and the rest is
  // appended, so a location can be judged before it is created.
  EXPECT_EQ(outcome(canonical_planned_location(f.temp / "a/b/c")), "ok");
  EXPECT_EQ(canonical_planned_location(f.temp / "a/b/c")->native(),
            fs::canonical(f.temp.path()).native() + "/a/b/c");
}

}  // namespace
}  // namespace korvel::server::component_storage
