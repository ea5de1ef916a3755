// Component-storage records: the layout and the relocation journal (both open) with
// their golden files, the cache pairs, the request bodies of the storage routes, the
// refusal to write a path that is not UTF-8, and the folder volume.
#include "korvel/server/component_storage/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::server::component_storage {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::failure_text;
using korvel::testing::golden;
using korvel::testing::read_outcome;
using korvel::testing::run_cases;

// Failures are compared as kind, slash and message. Note that too few elements is a structure
// failure while too many is a syntax failure.
const std::string kStructure = "structure failure/";
const std::string kSyntax = "syntax failure/";

TEST(LayoutRead, Cases) {
  // What the writer produces for the smallest layout: members that were left out appear as an
  // empty object and null.
  const std::string bare = R"({"revision":3,"root":"/r","locations":{},"transaction":null})";
  // Each case gives a name, an input and either the text written back or the failure. A missing
  // "locations" is filled in, but null is refused; "transaction" accepts null and keeps an empty
  // text distinct from it. A key repeated inside "locations" keeps its last value, "/3" for b,
  // whereas a repeated member of the layout itself is an error. In the array form the last two
  // places may be left out.
  run_cases<Layout>({
      {"revision and root only", R"({"revision":3,"root":"/r"})", bare},
      {"locations null", R"({"revision":3,"root":"/r","locations":null})",
       kStructure + "wrong type"},
      {"locations empty", R"({"revision":3,"root":"/r","locations":{}})", bare},
      {"locations b, a, b again",
       R"({"revision":3,"root":"/r","locations":{"b":"/1","a":"/2","b":"/3"}})",
       R"({"revision":3,"root":"/r","locations":{"a":"/2","b":"/3"},"transaction":null})"},
      {"transaction null", R"({"revision":3,"root":"/r","transaction":null})", bare},
      {"transaction empty", R"({"revision":3,"root":"/r","transaction":""})",
       R"({"revision":3,"root":"/r","locations":{},"transaction":""})"},
      {"extra member, as a newer version may write",
       R"({"revision":3,"root":"/r","version":1,"locations":{},"mirror":{"a":[1]}})", bare},
      {"empty object", "{}", kStructure + "missing field"},
      {"revision alone", R"({"revision":3})", kStructure + "missing field"},
      {"revision twice", R"({"revision":3,"root":"/r","revision":3})",
       kStructure + "duplicate field"},
      {"revision 3.0", R"({"revision":3.0,"root":"/r"})", kStructure + "wrong type"},
      {"array of two", R"([3,"/r"])", bare},
      {"array of four", R"([3,"/r",{"a":"/x"},"t"])",
       R"({"revision":3,"root":"/r","locations":{"a":"/x"},"transaction":"t"})"},
      {"array of one", "[3]", kStructure + "too few elements"},
      {"array of five", R"([3,"/r",{},null,1])", kSyntax + "too many elements"},
  });
}

// A journal whose only entry is `entry`; `extra` goes into the journal object.
std::string journal(const std::string& entry, const std::string& extra = "") {
  // Both layouts use the short array form, so each case also exercises that reading. Several
  // entries can be passed joined by commas; extra must begin with its own comma because it is
  // pasted right after the list.
  return R"({"id":"j","previous":[1,"/a"],"next":[2,"/b",{},"j"],"entries":[)" + entry + "]" +
         extra + "}";
}
std::string journal_written(const std::string& entry) {
  // The expected counterpart of journal(): the writer spells both layouts out as objects with
  // their defaults filled in.
  return R"({"id":"j","previous":{"revision":1,"root":"/a","locations":{},"transaction":null},)"
         R"("next":{"revision":2,"root":"/b","locations":{},"transaction":"j"},"entries":[)" +
         entry + "]}";
}

TEST(JournalRead, Cases) {
  const std::string file = R"({"path":"f","bytes":1,"sha256":"d"})";
  // Equal to the input entry below, since an entry in full object form must come back unchanged. A
  // cache is a pair of folder and file record, and stays an array when written.
  const std::string entry_written =
      R"({"key":"models/m","source":"/a/models/m","files":[)" + file +
      R"(],"caches":[["/a/downloads",{"path":"m-d.part","bytes":2,"sha256":"e"}]]})";
  const std::string entry =
      R"({"key":"models/m","source":"/a/models/m","files":[)" + file +
      R"(],"caches":[["/a/downloads",{"path":"m-d.part","bytes":2,"sha256":"e"}]]})";
  // The smallest complete entry. Empty lists are fine, but "files" and "caches" must be present.
  const std::string empty_entry = R"({"key":"k","source":"s","files":[],"caches":[]})";
  // Unknown members are skipped at every level tried here, yet what is skipped must still be
  // well-formed JSON. Files and entries may come as arrays but are written as objects; a cache
  // pair is accepted as an array of exactly two.
  const std::vector<Case> cases = {
      {"one entry", journal(entry), journal_written(entry_written)},
      {"no entries", journal(""), journal_written("")},
      {"array form", R"(["j",[1,"/a"],[2,"/b",{},"j"],[]])", journal_written("")},
      {"extra member holding a list", journal("", R"(,"extra":{"l":[1,[2]]})"),
       journal_written("")},
      {"extra member malformed", journal("", R"(,"extra":[1,)"), kSyntax + "unexpected character"},
      {"extra member in an entry",
       journal(R"({"key":"k","note":[{}],"source":"s","files":[],"caches":[]})"),
       journal_written(empty_entry)},
      {"extra member in a file",
       journal(
           R"({"key":"k","source":"s","files":[{"path":"f","x":null,"bytes":1,"sha256":"d"}],"caches":[]})"),
       journal_written(R"({"key":"k","source":"s","files":[)" + file + R"(],"caches":[]})")},
      {"extra member in both layouts",
       R"({"id":"j","previous":{"revision":1,"root":"/a","x":1},)"
       R"("next":{"revision":2,"root":"/b","transaction":"j","y":[{}]},"entries":[]})",
       journal_written("")},
      {"id twice", journal("", R"(,"id":"j")"), kStructure + "duplicate field"},
      {"entry without caches", journal(R"({"key":"k","source":"s","files":[]})"),
       kStructure + "missing field"},
      {"file without sha256 in the third entry",
       journal(empty_entry + "," + empty_entry +
               R"(,{"key":"k","source":"s","files":[{"path":"f","bytes":1}],"caches":[]})"),
       kStructure + "missing field"},
      {"file in the array form",
       journal(R"({"key":"k","source":"s","files":[["f",1,"d"]],"caches":[]})"),
       journal_written(R"({"key":"k","source":"s","files":[)" + file + R"(],"caches":[]})")},
      {"file array of two", journal(R"({"key":"k","source":"s","files":[["f",1]],"caches":[]})"),
       kStructure + "too few elements"},
      {"cache pair of the path alone",
       journal(R"({"key":"k","source":"s","files":[],"caches":[["/d"]]})"),
       kStructure + "too few elements"},
      {"cache pair of three",
       journal(R"({"key":"k","source":"s","files":[],"caches":[["/d",["f",1,"d"],1]]})"),
       kSyntax + "too many elements"},
      {"cache pair as an object",
       journal(R"({"key":"k","source":"s","files":[],"caches":[{"path":"/d"}]})"),
       kStructure + "wrong type"},
      {"entry in the array form", journal(R"(["k","s",[],[]])"), journal_written(empty_entry)},
      {"entry array of three", journal(R"(["k","s",[]])"), kStructure + "too few elements"},
  };
  run_cases<Journal>(cases);
}

TEST(StorageWrite, GoldenFiles) {
  // The input variant and the pretty file must both be written back as the same pretty text, so
  // the pretty file also has to survive a round trip byte for byte.
  for (const std::string base : {"component-storage", "component-migration"}) {
    const std::string pretty = golden(base + ".json");
    // Stops at once on an empty golden file, which would otherwise give confusing mismatches
    // further down.
    ASSERT_FALSE(pretty.empty()) << base;
    for (const std::string& name : {base + ".json", base + ".input.json"}) {
      const std::string text = golden(name);
      if (base == "component-storage") {
        const auto layout = parse_storage_layout_json(text);
        ASSERT_TRUE(layout.has_value()) << name << ": " << json::describe(layout.error());
        EXPECT_EQ(layout_to_pretty_json(*layout).value(), pretty) << name;
      } else {
        const auto read = parse_migration_journal_json(text);
        ASSERT_TRUE(read.has_value()) << name << ": " << json::describe(read.error());
        EXPECT_EQ(journal_to_pretty_json(*read).value(), pretty) << name;
      }
    }
  }
  // Looks at single fields as well, since a round trip alone would not notice two values swapped
  // both in reading and in writing.
  const Journal read = parse_migration_journal_json(golden("component-migration.json")).value();
  ASSERT_EQ(read.entries.size(), 2u);
  // The layout being moved to names the journal that leads to it.
  EXPECT_EQ(read.next.transaction, read.id);
  EXPECT_EQ(read.previous.locations.at("models/qwen-7b-q4-3"), "/mnt/big disk/Mod\xC3\xA8les");
  ASSERT_EQ(read.entries[0].caches.size(), 1u);
  EXPECT_EQ(read.entries[0].caches[0].first, "/srv/korvel/downloads");
  // Larger than 4294967296, so a 32-bit byte count would cut it short.
  EXPECT_EQ(read.entries[0].caches[0].second.bytes, 4683073536u);
}

TEST(StorageWrite, LayoutValueAndKeyOrder) {
  Layout layout;
  layout.revision = 5;
  layout.root = "/srv";
  // Inserted before engines/a but expected after it: locations are written in key order, not in
  // the order they were added.
  layout.locations["models/b"] = "/m";
  layout.locations["engines/a"] = "/e";
  const json::JsonValue value = layout_to_value(layout).value();
  EXPECT_EQ(json::write_json_compact(value),
            R"({"revision":5,"root":"/srv","locations":{"engines/a":"/e","models/b":"/m"},)"
            R"("transaction":null})");
  // Fixes the pretty form: two spaces of indent, an empty object kept on one line and no line
  // break at the end.
  EXPECT_EQ(layout_to_pretty_json(Layout{1, "/r", {}, std::nullopt}).value(),
            "{\n  \"revision\": 1,\n  \"root\": \"/r\",\n  \"locations\": {},\n"
            "  \"transaction\": null\n}");
}

TEST(StorageWrite, PathsThatAreNotUtf8AreRefused) {
  const base::Error unavailable{"STORAGE_UNAVAILABLE", 500};
  // A lone 0xE9 starts a three-byte sequence in UTF-8, so ending the text there makes it invalid.
  const std::string bad = "/mnt/caf\xE9";  // Latin-1 bytes from the file system
  // The bad bytes move through every text in a layout: the root, a location's path, a location's
  // key and the transaction.
  const std::vector<Layout> layouts = {
      Layout{1, bad, {}, std::nullopt},
      Layout{1, "/r", {{"models/m", bad}}, std::nullopt},
      Layout{1, "/r", {{"models/" + bad, "/x"}}, std::nullopt},
      Layout{1, "/r", {}, bad},
  };
  for (const auto& layout : layouts) {
    EXPECT_EQ(layout_to_value(layout).error(), unavailable) << layout.root;
    EXPECT_EQ(layout_to_pretty_json(layout).error(), unavailable) << layout.root;
  }
  Journal journal{"j", Layout{1, "/a", {}, std::nullopt}, Layout{2, "/b", {}, "j"}, {}};
  // The journal must be writable before anything bad goes in, so the errors that follow can only
  // come from the added paths.
  ASSERT_TRUE(journal_to_pretty_json(journal).has_value());
  journal.entries.push_back(Entry{"models/m", "/a/models/m", {}, {{bad, File{"f", 1, "d"}}}});
  EXPECT_EQ(journal_to_pretty_json(journal).error(), unavailable);
  // Repairs the cache folder first; otherwise the next error could still come from it and say
  // nothing about the file path.
  journal.entries[0].caches[0].first = "/a/downloads";
  journal.entries[0].files.push_back(File{"sub/" + bad, 1, "d"});
  EXPECT_EQ(journal_to_pretty_json(journal).error(), unavailable);
}

TEST(StorageBodies, Cases) {
  // Unlike the stored records, request bodies refuse unknown members. A missing "move_existing" is
  // kept as null, so "not given" stays distinct from true or false. In the array form its place
  // must be filled, if only with null: three elements are too few, although the object form may
  // leave it out.
  const std::vector<Case> change = {
      {"without move_existing", R"({"root":"/r","revision":3,"plan_token":"t"})",
       R"({"root":"/r","revision":3,"plan_token":"t","move_existing":null})"},
      {"move_existing null", R"({"root":"/r","revision":3,"plan_token":"t","move_existing":null})",
       R"({"root":"/r","revision":3,"plan_token":"t","move_existing":null})"},
      {"move_existing true", R"({"root":"/r","revision":3,"plan_token":"t","move_existing":true})",
       R"({"root":"/r","revision":3,"plan_token":"t","move_existing":true})"},
      {"move_existing as text",
       R"({"root":"/r","revision":3,"plan_token":"t","move_existing":"true"})",
       kStructure + "wrong type"},
      {"revision 3.0", R"({"root":"/r","revision":3.0,"plan_token":"t"})",
       kStructure + "wrong type"},
      {"revision -1", R"({"root":"/r","revision":-1,"plan_token":"t"})",
       kStructure + "value out of range"},
      {"further member", R"({"root":"/r","revision":3,"plan_token":"t","force":true})",
       kStructure + "unknown field"},
      {"four elements, null last", R"(["/r",3,"t",null])",
       R"({"root":"/r","revision":3,"plan_token":"t","move_existing":null})"},
      {"three elements", R"(["/r",3,"t"])", kStructure + "too few elements"},
      {"root twice", R"({"root":"/r","root":"/r","revision":3,"plan_token":"t"})",
       kStructure + "duplicate field"},
  };
  run_cases<Change>(change);

  // The same rule with a single optional member: an empty object is accepted, an empty array is
  // not.
  const std::vector<Case> browse = {
      {"empty object", "{}", R"({"path":null})"},
      {"array of null", "[null]", R"({"path":null})"},
      {"empty array", "[]", kStructure + "too few elements"},
      {"path", R"({"path":"/home"})", R"({"path":"/home"})"},
      {"further member", R"({"path":"/","hidden":true})", kStructure + "unknown field"},
  };
  run_cases<Browse>(browse);

  // The input names "name" first and the output "parent" first, because the writer follows its own
  // fixed order.
  EXPECT_EQ(read_outcome<Create>(R"({"name":"n","parent":"/p"})"), R"({"parent":"/p","name":"n"})");
  EXPECT_EQ(read_outcome<Create>(R"({"parent":"/p"})"), kStructure + "missing field");
  EXPECT_EQ(read_outcome<Preview>(R"({"root":"/r"})"), R"({"root":"/r"})");
  EXPECT_EQ(read_outcome<Preview>(R"({"root":"/r","revision":1})"), kStructure + "unknown field");
  // Here the root is required, so null is a wrong type, whereas the optional path of Browse
  // accepts it.
  EXPECT_EQ(read_outcome<Preview>(R"({"root":null})"), kStructure + "wrong type");
}

TEST(ServerFolderVolume, AllThreeKeysAlwaysPresent) {
  // A value that is not known is written as null rather than left out, so a reader can rely on
  // finding the key.
  EXPECT_EQ(json::write_json_compact(server_folder_volume_to_value("Data", std::nullopt, "/mnt")),
            R"({"display_name":"Data","label":null,"mount_path":"/mnt"})");
  EXPECT_EQ(json::write_json_compact(
                server_folder_volume_to_value(std::nullopt, std::nullopt, std::nullopt)),
            R"({"display_name":null,"label":null,"mount_path":null})");
}

}  // namespace
}  // namespace korvel::server::component_storage
