// Files attached to a request as framed text parts, over a real file store in a temporary
// data directory: inline data and stored files, who may name a stored file, every refusal in
// the order the checks come, and the per-request limits at their edges.
#include "korvel/server/files/input_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/files/loading.hpp"
#include "korvel/server/files/store.hpp"
#include "korvel/testing/files.hpp"
#include "responses_json.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::files {
namespace {

namespace fs = std::filesystem;
using base::crypto::base64_encode;
using base::json::JsonValue;
using responses::testing::compact;
using responses::testing::parse;

// The fixture's clock starts at this many seconds since the epoch and moves when a test advances
// it, so expiry can be checked to the second.
constexpr std::uint64_t kNow = 1700000000;
constexpr std::uint64_t kLifetime = 3600;

// The scopes here are what the caller claims. The key stored under the same id is still consulted,
// so key_caller("revoked") and key_caller("gone") are refused for stored files.
http::Auth key_caller(std::string id) {
  return http::Auth{"key:" + std::move(id), {"inference"}, false, true};
}
const http::Auth kWriter = key_caller("writer");
const http::Auth kAdministrator{"administrator", {}, true, true};

// An inline part of `bytes` called `name`.
JsonValue inline_part(std::string_view name, std::string_view bytes) {
  return base::json::object_from_entries(
      {{"type", "input_file"}, {"filename", name}, {"file_data", base64_encode(bytes)}});
}
JsonValue stored_part(std::string_view id) {
  return base::json::object_from_entries({{"type", "input_file"}, {"file_id", id}});
}

// quoted_name must already carry its JSON quotes, since the frame shows the name with them;
// compact then escapes the whole text once more. For "a.txt" and Hi the text has three lines:
// [Attached file "a.txt"], Hi and [End attached file]. An empty file leaves an empty line between
// the two markers.
std::string framed(std::string_view quoted_name, std::string_view text) {
  return R"({"type":"text","text":)" +
         compact(JsonValue("[Attached file " + std::string(quoted_name) + "]\n" +
                           std::string(text) + "\n[End attached file]")) +
         "}";
}

// Each test gets its own data folder, clock and state. Members are destroyed in reverse order, so
// state goes before the clock and the folder it was built on; keep dir and clock declared ahead of
// it. state is an optional because it is filled in the constructor body, once the records are
// ready.
class InputFiles : public ::testing::Test {
 protected:
  InputFiles() : clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {
    core_state::CoreState records;
    const auto key = [](std::string id, std::vector<std::string> scopes, bool revoked = false) {
      security::ClientKey stored;
      stored.id = id;
      stored.name = id;
      stored.hash = base::crypto::sha256_hex(id);
      stored.scopes = std::move(scopes);
      stored.revoked = revoked;
      return stored;
    };
    records.security.clients["writer"] = key("writer", {"inference"});
    // The admin scope is enough to own files, so this key can store and read its own. No key named
    // gone is added, which a later test relies on.
    records.security.clients["other"] = key("other", {"admin"});
    records.security.clients["revoked"] = key("revoked", {"inference"}, true);
    state.emplace(fixtures::make_state(dir.path(), std::move(records), clock));
    (*state)->files = load_file_store(dir.path(), clock).value();
  }

  // Stores `content` as `name` for `owner` and returns its id.
  std::string store(const std::string& content, const std::string& name = "notes.md",
                    const std::string& owner = "key:writer", std::uint64_t lifetime = kLifetime) {
    // The order matters: the upload is begun for its owner, the bytes are reserved, the content is
    // written into the guard's folder, and finish_upload then turns it into a stored file with a
    // lifetime in seconds.
    auto guard = begin_upload((*state)->files, owner).value();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(reserve_upload_bytes(guard, content.size()));
    korvel::testing::write_file(guard.dir() / "content", content);
    const auto object = finish_upload(guard, name, lifetime);
    EXPECT_TRUE(object) << object.error().code;
    return (*object)["id"].get<std::string>();
  }

  // How the conversion reads stored files: the state's store, records and clock.
  FileReading reading() {
    // FileReading is built from *front_, so the snapshot has to outlive this call; a local
    // shared_ptr would drop its hold on return. Each call takes a new snapshot and lets go of the
    // previous one, so use one FileReading before asking for the next.
    front_ = (*state)->records.snapshot();
    return FileReading{*(*state)->files, *front_, (*state)->clock};
  }
  std::shared_ptr<const core_state::Snapshot> front_;

  // The text part as compact JSON, or the refusal's code and status.
  std::string convert(InputFileTally& tally, const JsonValue& part,
                      const http::Auth& caller = kWriter) {
    const auto text = input_file_to_text_part(tally, reading(), caller, part);
    if (!text) return text.error().code + " " + std::to_string(text.error().status);
    return compact(*text);
  }
  // A fresh tally makes the part the first of its request. Tests of the limits pass one tally
  // through several calls instead.
  std::string convert(const JsonValue& part, const http::Auth& caller = kWriter) {
    InputFileTally tally;
    return convert(tally, part, caller);
  }

  korvel::testing::TempFolder dir;
  base::ManualClock clock;
  std::optional<state::AppState> state;
};

TEST(JsonQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(json_quote(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(json_quote("t\tn\nr\rb\bf\f"), R"("t\tn\nr\rb\bf\f")");
  EXPECT_EQ(json_quote(std::string("\x01\x1f\x7f é", 6)), "\"\\u0001\\u001f\x7f é\"");
}

TEST_F(InputFiles, InlineFiles) {
  const std::string hello = base64_encode("Hello\n");
  // Some rows have two things wrong, which pins the order of the checks: a/b.txt and Makefile come
  // with 5 as data, yet the name's error is reported. Null counts as absent, so null data beside
  // an id of 7 reaches the id check, but an empty file_data is present and clashes with file_id.
  // In SGl= the letter l is 37, binary 100101, and its last two bits belong to no byte; SGk=, with
  // k at 36, is the exact form of Hi.
  const struct {
    std::string name;
    std::string part;
    std::string outcome;
  } cases[] = {
      {"plain base64", R"({"type":"input_file","filename":"a.txt","file_data":")" + hello + "\"}",
       framed(R"("a.txt")", "Hello\n")},
      {"name with quotes",
       R"({"type":"input_file","filename":"say \"hi\".txt","file_data":")" + hello + "\"}",
       framed(R"("say \"hi\".txt")", "Hello\n")},
      // File names never hold a backslash, so the quoting of one is never reached.
      {"name with a backslash",
       R"({"type":"input_file","filename":"a\\b.txt","file_data":")" + hello + "\"}",
       "INVALID_FILENAME 400"},
      {"byte-order mark left out",
       R"({"type":"input_file","filename":"a.txt","file_data":")" +
           base64_encode("\xEF\xBB\xBFHi") + "\"}",
       framed(R"("a.txt")", "Hi")},
      {"empty file", R"({"type":"input_file","filename":"a.txt","file_data":""})",
       framed(R"("a.txt")", "")},
      {"data URL of the name's type",
       R"({"type":"input_file","filename":"a.md","file_data":"data:text/markdown;base64,)" + hello +
           "\"}",
       framed(R"("a.md")", "Hello\n")},
      {"data URL of another type",
       R"({"type":"input_file","filename":"a.txt","file_data":"data:text/markdown;base64,)" +
           hello + "\"}",
       "UNSUPPORTED_FILE_TYPE 400"},
      {"data URL of plain text with any name",
       R"({"type":"input_file","filename":"a.py","file_data":"data:text/plain;base64,)" + hello +
           "\"}",
       framed(R"("a.py")", "Hello\n")},
      {"data URL of octet-stream",
       R"({"type":"input_file","filename":"a.json","file_data":"data:application/octet-stream;base64,)" +
           hello + "\"}",
       framed(R"("a.json")", "Hello\n")},
      {"data URL with charset utf-8",
       R"({"type":"input_file","filename":"a.py","file_data":"data:text/x-python;charset=UTF-8;base64,)" +
           hello + "\"}",
       framed(R"("a.py")", "Hello\n")},
      {"data URL with another charset",
       R"({"type":"input_file","filename":"a.txt","file_data":"data:text/plain;charset=latin-1;base64,)" +
           hello + "\"}",
       "UNSUPPORTED_FILE_ENCODING 400"},
      {"base64 suffix in upper case",
       R"({"type":"input_file","filename":"a.txt","file_data":"data:text/plain;BASE64,)" + hello +
           "\"}",
       "INVALID_FILE_DATA 400"},
      {"data URL without a comma",
       R"({"type":"input_file","filename":"a.txt","file_data":"data:text/plain;base64"})",
       "INVALID_FILE_DATA 400"},
      {"data URL without base64",
       R"({"type":"input_file","filename":"a.txt","file_data":"data:text/plain,Hello"})",
       "INVALID_FILE_DATA 400"},
      {"data URL of base64 alone",
       R"({"type":"input_file","filename":"a.txt","file_data":"data:;base64,)" + hello + "\"}",
       "UNSUPPORTED_FILE_TYPE 400"},
      {"base64 that needs no padding",
       R"({"type":"input_file","filename":"a.txt","file_data":"SGVsbG8K"})",
       framed(R"("a.txt")", "Hello\n")},
      {"base64 missing its padding",
       R"({"type":"input_file","filename":"a.txt","file_data":"SGk"})", "INVALID_FILE_DATA 400"},
      {"base64 with a line break",
       R"({"type":"input_file","filename":"a.txt","file_data":"SGVs\nbG8K"})",
       "INVALID_FILE_DATA 400"},
      {"base64 with stray bits", R"({"type":"input_file","filename":"a.txt","file_data":"SGl="})",
       "INVALID_FILE_DATA 400"},
      {"base64url alphabet", R"({"type":"input_file","filename":"a.txt","file_data":"-_-_"})",
       "INVALID_FILE_DATA 400"},
      {"not UTF-8",
       R"({"type":"input_file","filename":"a.txt","file_data":")" + base64_encode("caf\xE9") +
           "\"}",
       "INVALID_FILE_ENCODING 400"},
      {"a NUL byte",
       R"({"type":"input_file","filename":"a.txt","file_data":")" +
           base64_encode(std::string_view("a\0b", 3)) + "\"}",
       "INVALID_FILE_ENCODING 400"},
      {"data not a text", R"({"type":"input_file","filename":"a.txt","file_data":5})",
       "INVALID_FILE_DATA 400"},
      {"no name", R"({"type":"input_file","file_data":")" + hello + "\"}", "INVALID_FILENAME 400"},
      {"name not a text", R"({"type":"input_file","filename":1,"file_data":")" + hello + "\"}",
       "INVALID_FILENAME 400"},
      {"name with a slash", R"({"type":"input_file","filename":"a/b.txt","file_data":5})",
       "INVALID_FILENAME 400"},
      {"name without a type", R"({"type":"input_file","filename":"Makefile","file_data":5})",
       "UNSUPPORTED_FILE_TYPE 400"},
      {"not an object", R"("a.txt")", "INVALID_INPUT_FILE 400"},
      {"an unknown key",
       R"({"type":"input_file","filename":"a.txt","file_data":"","detail":"auto"})",
       "UNSUPPORTED_FILE_PARAMETER 400"},
      {"both sources", R"({"type":"input_file","filename":"a.txt","file_data":"","file_id":"x"})",
       "INVALID_INPUT_FILE 400"},
      {"a null id and no data", R"({"type":"input_file","file_id":null})",
       "INVALID_INPUT_FILE 400"},
      {"null data and an id of nothing", R"({"type":"input_file","file_data":null,"file_id":7})",
       "INVALID_FILE_ID 400"},
  };
  // For data URLs the declared type must fit the name as well. The word base64 before the comma
  // has to be in lower case, though the charset may be written UTF-8. With data:;base64, the
  // declared type is empty, and that is refused as a type, not as bad data.
  for (const auto& c : cases)
    EXPECT_EQ(convert(parse(c.part)), c.outcome) << c.name;
}

// The ownership rule covers stored files. Inline bytes come with the request itself, so neither an
// administrator session nor an anonymous caller is refused.
TEST_F(InputFiles, InlineDataNeedsNoClientKey) {
  EXPECT_EQ(convert(inline_part("a.txt", "Hi"), kAdministrator), framed(R"("a.txt")", "Hi"));
  EXPECT_EQ(convert(inline_part("a.txt", "Hi"), http::Auth{"ip:127.0.0.1", {}, false, false}),
            framed(R"("a.txt")", "Hi"));
}

TEST_F(InputFiles, StoredFilesOfTheirOwnerAlone) {
  // The content is stored with its byte-order mark and the expected text lacks it, so the mark is
  // removed on reading, as for inline data.
  const std::string mine = store("\xEF\xBB\xBF# Notes\n\"quoted\"\n");
  const std::string theirs = store("theirs", "t.txt", "key:other");
  const std::string dropped = store("dropped", "d.txt");
  ASSERT_TRUE(delete_user_file(*(*state)->files, "key:writer", dropped, kNow));
  const std::string mine_text = framed(R"("notes.md")", "# Notes\n\"quoted\"\n");
  // Another owner's file, a deleted one, an unknown id and a text that is no id give the same 404,
  // so the answer does not tell whether a file exists. A filename beside file_id is refused unless
  // it is null; the framed name is the one given at storing.
  const struct {
    std::string name;
    JsonValue part;
    http::Auth caller;
    std::string outcome;
  } cases[] = {
      {"the owner", stored_part(mine), kWriter, mine_text},
      {"with a null name",
       parse(R"({"type":"input_file","filename":null,"file_id":")" + mine + "\"}"), kWriter,
       mine_text},
      {"with a name", parse(R"({"type":"input_file","filename":"a.md","file_id":")" + mine + "\"}"),
       kWriter, "INVALID_INPUT_FILE 400"},
      {"another owner's", stored_part(theirs), kWriter, "FILE_NOT_FOUND 404"},
      {"the other owner", stored_part(theirs), key_caller("other"), framed(R"("t.txt")", "theirs")},
      {"deleted", stored_part(dropped), kWriter, "FILE_NOT_FOUND 404"},
      {"unknown", stored_part("file-01234567-89ab-4def-8123-0123456789ab"), kWriter,
       "FILE_NOT_FOUND 404"},
      {"not a file id", stored_part("../../etc/passwd"), kWriter, "FILE_NOT_FOUND 404"},
      {"id not a text", parse(R"({"type":"input_file","file_id":["x"]})"), kWriter,
       "INVALID_FILE_ID 400"},
      {"an administrator session", stored_part(mine), kAdministrator,
       "FILE_CLIENT_KEY_REQUIRED 401"},
      {"an anonymous caller", stored_part(mine), http::Auth{"ip:127.0.0.1", {}, false, false},
       "FILE_CLIENT_KEY_REQUIRED 401"},
      {"a key revoked since it was authenticated", stored_part(mine), key_caller("revoked"),
       "FILE_CLIENT_KEY_REQUIRED 401"},
      {"a key no longer stored", stored_part(mine), key_caller("gone"),
       "FILE_CLIENT_KEY_REQUIRED 401"},
      // The owner rule comes before the id's type.
      {"an administrator with an id of nothing", parse(R"({"type":"input_file","file_id":1})"),
       kAdministrator, "FILE_CLIENT_KEY_REQUIRED 401"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert(c.part, c.caller), c.outcome) << c.name;
}

TEST_F(InputFiles, AStoredFileExpiresOrChangesOnDisk) {
  const std::string id = store("short-lived");
  // The end of the lifetime is exclusive: 3599 seconds after storing, the file still reads, and at
  // 3600 it is gone.
  clock.advance(std::chrono::seconds(kLifetime - 1));
  EXPECT_EQ(convert(stored_part(id)), framed(R"("notes.md")", "short-lived"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(convert(stored_part(id)), "FILE_NOT_FOUND 404");

  const std::string altered = store("original");
  // The new content has a zero in place of the letter o and is 8 bytes long as before, so
  // comparing lengths would not notice the change.
  korvel::testing::write_file((*state)->files->root() / altered / "content", "0riginal");
  EXPECT_EQ(convert(stored_part(altered)), "FILE_STORAGE_CORRUPT 503");
  const std::string vanished = store("vanished");
  fs::remove((*state)->files->root() / vanished / "content");
  // Losing the content alone is a storage failure, not FILE_NOT_FOUND. The test fixes the STORAGE_
  // prefix and leaves the rest of the code open.
  const std::string outcome = convert(stored_part(vanished));
  EXPECT_TRUE(outcome.starts_with("STORAGE_")) << outcome;
}

TEST_F(InputFiles, EightFilesPassAndTheNinthIsRefusedBeforeItsSource) {
  InputFileTally tally;
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(convert(tally, inline_part("a.txt", "x")), framed(R"("a.txt")", "x")) << k;
  EXPECT_EQ(tally.files, 8u);
  EXPECT_EQ(tally.bytes, 8u);
  // This part names both sources, each with the wrong type, so it would be refused on its own.
  // Getting the limit's code shows that the count is checked first.
  EXPECT_EQ(convert(tally, parse(R"({"type":"input_file","file_id":1,"file_data":2})")),
            "INPUT_FILE_LIMIT 400");

  // A refused file still counts: the request fails as a whole.
  InputFileTally refused;
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(convert(refused, stored_part("file-01234567-89ab-4def-8123-0123456789ab")),
              "FILE_NOT_FOUND 404");
  EXPECT_EQ(convert(refused, inline_part("a.txt", "x")), "INPUT_FILE_LIMIT 400");
}

TEST_F(InputFiles, SizesAtTheirEdges) {
  const std::string full(kFileBytes, 'a');
  // 4 MiB is 4194304 bytes, which makes 1398102 groups of three with the last one padded, and 4
  // characters for each give 5592408. The constant has no slack.
  EXPECT_EQ(base64_encode(full).size(), kInlineFileBase64Chars);
  // One byte more only uses up padding, while three more start a new group and give 5592412
  // characters, past the limit on the encoded text. The row of exclamation marks shows that this
  // length is checked before decoding.
  const struct {
    std::string name;
    JsonValue part;
    std::string outcome;
  } cases[] = {
      {"4 MiB inline", inline_part("a.txt", full), "ok"},
      // Still 5592408 characters, so it is the content check that refuses it.
      {"one byte more inline", inline_part("a.txt", full + "a"), "FILE_SIZE_LIMIT 413"},
      {"base64 over its limit", inline_part("a.txt", full + "aaa"), "FILE_SIZE_LIMIT 413"},
      {"base64 over its limit and not even base64",
       parse(R"({"type":"input_file","filename":"a.txt","file_data":")" +
             std::string(kInlineFileBase64Chars + 1, '!') + "\"}"),
       "FILE_SIZE_LIMIT 413"},
  };
  for (const auto& c : cases) {
    InputFileTally tally;
    const auto text = input_file_to_text_part(tally, reading(), kWriter, c.part);
    EXPECT_EQ(text ? "ok" : text.error().code + " " + std::to_string(text.error().status),
              c.outcome)
        << c.name;
  }
}

TEST_F(InputFiles, SixteenMebibytesInOneRequestAndNotOneByteMore) {
  const std::string full(kFileBytes, 'b');
  InputFileTally tally;
  // Four files of 4 MiB fill the 16 MiB exactly and pass. Stored and inline bytes share one tally,
  // so a single inline byte afterwards goes over.
  for (int k = 0; k < 4; ++k) {
    const auto text = input_file_to_text_part(tally, reading(), kWriter, stored_part(store(full)));
    ASSERT_TRUE(text) << k << " " << text.error().code;
  }
  EXPECT_EQ(tally.bytes, kInputFileBytes);
  EXPECT_EQ(convert(tally, inline_part("a.txt", "c")), "INPUT_FILE_LIMIT 400");

  // The byte-order mark counts though the text leaves it out.
  InputFileTally marked;
  // Starting 3 below the limit, the 3 bytes of the mark bring the tally exactly to it, which still
  // passes.
  marked.bytes = kInputFileBytes - 3;
  EXPECT_EQ(convert(marked, inline_part("a.txt", "\xEF\xBB\xBF")), framed(R"("a.txt")", ""));
  EXPECT_EQ(marked.bytes, kInputFileBytes);
  // Adding 3 to the maximum less 1 would wrap round to 1 and slip under the limit. The sum stops
  // at the maximum instead, so the part is refused.
  InputFileTally saturated{0, std::numeric_limits<std::uint64_t>::max() - 1};
  EXPECT_EQ(convert(saturated, inline_part("a.txt", "xyz")), "INPUT_FILE_LIMIT 400");
  EXPECT_EQ(saturated.bytes, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace korvel::server::files
