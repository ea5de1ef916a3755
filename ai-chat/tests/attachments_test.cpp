/*
 * Exercises the attachment store with real files and a real database: import, limits, reading
 * back, removal and the collection of orphans. Each test starts with one new chat, writes source
 * files into a temporary folder and imports them as drafts of that chat. Results are checked
 * through the store's calls and also directly, by SQL and by looking into the attachments folder.
 * Some steps change rows or stored files behind the store's back to reach the state under test.
 */
#include "korvel/chat/store/attachments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/chat/store/chats.hpp"
#include "store_fixture.hpp"

namespace korvel::chat::store {
namespace {

namespace fs = std::filesystem;

class AttachmentsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    chat = create_chat(*store, "conn-1", "m1")->id;
  }
  // The default limit of 64 bytes is the one that the files "exact" (64) and "over" (65) stand on
  // either side of.
  Result<Attachment> import(const fs::path& path, std::uint64_t limit = 64) {
    return import_attachment(*store, chat, path, "text", "text/plain", limit);
  }
  std::string code_of(const Result<Attachment>& result) {
    return result ? "ok" : result.error().code;
  }
  std::string chat;
};

TEST_F(AttachmentsTest, ImportCopiesDurablyAndKeepsOrder) {
  testing::write_file(folder / "notes.txt", "hello");
  const auto first = *import(folder / "notes.txt");
  const auto second = *import(folder / "notes.txt");
  // Importing the same file twice makes two attachments; equal content is not merged.
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(attachment_to_json(first).dump(),
            R"({"id":")" + first.id +
                R"(","name":"notes.txt","bytes":5,"mime":"text/plain","kind":"text"})");
  EXPECT_EQ(testing::read_file(store->attachments_path() / first.id), "hello");
  // Grouping folds the two rows into one line because their digests are equal; a differing digest
  // would add a second line.
  EXPECT_EQ(sql("SELECT sha256 FROM attachments GROUP BY sha256"),
            base::crypto::sha256_hex("hello") + "\n");
  const auto drafts = *list_attachments(*store, chat, std::nullopt);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].id, first.id);
  EXPECT_EQ(drafts[1].id, second.id);
  EXPECT_EQ(*read_attachment(*store, first), "hello");
  EXPECT_EQ(code_of(import_attachment(*store, "unknown", folder / "notes.txt", "text", "t", 9)),
            "CHAT_NOT_FOUND");
}

TEST_F(AttachmentsTest, SourcesRefusedByTypeSizeAndName) {
  testing::write_file(folder / "exact", std::string(64, 'x'));
  testing::write_file(folder / "over", std::string(65, 'x'));
  ::mkfifo((folder / "pipe").c_str(), 0600);
  fs::create_directory(folder / "dir");
  fs::create_symlink(folder / "exact", folder / "link");
  // 255 bytes is the usual longest file name on Linux file systems, so this is the upper edge of
  // what can be imported.
  const std::string long_name(255, 'n');
  testing::write_file(folder / long_name, "x");
  testing::write_file(folder / "tab\tname", "x");
  testing::write_file(folder / "line\nname", "x");
  // The byte 0xff never occurs in valid UTF-8.
  testing::write_file(folder / "bad\xff", "x");
  struct Case {
    fs::path path;
    const char* code;
  };
  // All cases import into the same chat. Three of them succeed, which stays below the limit of
  // eight drafts that would otherwise change the later codes.
  const Case cases[] = {
      {folder / "exact", "ok"},
      {folder / "over", "FILE_SIZE_LIMIT"},
      {folder / "pipe", "FILE_SIZE_LIMIT"},  // returns at once, no writer needed
      {folder / "dir", "FILE_SIZE_LIMIT"},
      {"/dev/zero", "FILE_SIZE_LIMIT"},
      {folder / "link", "ok"},
      {folder / "missing", "LOCAL_STORAGE_UNAVAILABLE"},
      {folder / long_name, "ok"},
      {folder / "tab\tname", "INVALID_FILENAME"},
      {folder / "line\nname", "INVALID_FILENAME"},
      {folder / "bad\xff", "INVALID_FILENAME"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(import(c.path)), c.code) << c.path;
  // Without their references the three imported files are orphans, so the collection has to empty
  // the folder.
  sql("DELETE FROM attachment_refs");
  ASSERT_TRUE(collect_orphan_attachments(*store));
  EXPECT_TRUE(fs::is_empty(store->attachments_path()));
}

TEST_F(AttachmentsTest, EightDraftsAtMostMessagesDoNotCount) {
  testing::write_file(folder / "f", "x");
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(import(folder / "f"));
  EXPECT_EQ(code_of(import(folder / "f")), "ATTACHMENT_LIMIT");
  sql("INSERT INTO messages(id,chat_id,role,text,model,status,created_at) VALUES('m','" + chat +
      "','user','t','m','completed',1)");
  // Moves one of the eight drafts to the message. Seven remain, so one more import is accepted.
  sql("UPDATE attachment_refs SET message_id='m' WHERE rowid IN (SELECT rowid FROM "
      "attachment_refs LIMIT 1)");
  EXPECT_EQ(code_of(import(folder / "f")), "ok");
  EXPECT_EQ(list_attachments(*store, chat, std::string("m"))->size(), 1u);
}

TEST_F(AttachmentsTest, ReadBackChecksTheFile) {
  testing::write_file(folder / "f", "content");
  const auto attachment = *import(folder / "f");
  const fs::path stored = store->attachments_path() / attachment.id;
  const auto read_code = [&](const Attachment& a) {
    const auto read = read_attachment(*store, a);
    return read ? "ok" : read.error().code;
  };
  EXPECT_EQ(read_code(attachment), "ok");

  ::chmod(stored.c_str(), 0600);
  // The same seven bytes in length, so the size alone cannot reveal the change; the next case
  // changes the length as well.
  testing::write_file(stored, "CONTENT");
  EXPECT_EQ(read_code(attachment), "ATTACHMENT_DAMAGED");
  testing::write_file(stored, "content and more");
  EXPECT_EQ(read_code(attachment), "ATTACHMENT_DAMAGED");
  // Restoring the content makes the attachment readable again: a failed read leaves no lasting
  // mark.
  testing::write_file(stored, "content");
  EXPECT_EQ(read_code(attachment), "ok");

  fs::rename(stored, folder / "moved");
  // The link leads to the right content and is refused all the same, because the stored file
  // itself must not be a link.
  fs::create_symlink(folder / "moved", stored);
  EXPECT_EQ(read_code(attachment), "UNSAFE_STORAGE_PATH");
  fs::remove(stored);
  EXPECT_EQ(read_code(attachment), "LOCAL_STORAGE_UNAVAILABLE");

  Attachment big = attachment;
  // Only the size in the record is raised; the limit applies to it although no such file exists.
  big.bytes = kMaxAttachmentReadBytes + 1;
  EXPECT_EQ(read_code(big), "FILE_SIZE_LIMIT");
  Attachment bad_id = attachment;
  // An id that would lead out of the attachments folder is refused for its form.
  bad_id.id = "../f";
  EXPECT_EQ(read_code(bad_id), "INVALID_LOCAL_ID");
}

TEST_F(AttachmentsTest, DraftRemovalAndOrphanCollection) {
  testing::write_file(folder / "f", "x");
  const auto a = *import(folder / "f");
  // Removing a draft that does not exist counts as success.
  EXPECT_TRUE(remove_draft_attachment(*store, chat, "no-such-draft"));
  ASSERT_TRUE(remove_draft_attachment(*store, chat, a.id));
  // The draft was the only reference, so its file and its row go at once, without a separate
  // collection.
  EXPECT_FALSE(fs::exists(store->attachments_path() / a.id));
  EXPECT_EQ(sql("SELECT count(*) FROM attachments"), "0\n");

  // Left by a failed import: a file named by an id without a row goes; a folder or a link
  // under such a name stays.
  const fs::path attachments = store->attachments_path();
  testing::write_file(attachments / new_record_id(), "stray");
  fs::create_directory(attachments / new_record_id());
  fs::create_symlink(folder / "f", attachments / new_record_id());
  // Opening the store runs the collection, so the strays are judged here.
  reopen();
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(attachments)) {
    ++left;
    // is_regular_file follows links, and the link left here points to a regular file, hence the
    // second test.
    EXPECT_FALSE(entry.is_regular_file() && !entry.is_symlink());
  }
  EXPECT_EQ(left, 2u);

  // A name that is not a record id stops the collection, and so the open.
  testing::write_file(attachments / "notes.txt", "x");
  store.reset();
  EXPECT_EQ(open_store(data).error().code, "INVALID_LOCAL_ID");
}

}  // namespace
}  // namespace korvel::chat::store
