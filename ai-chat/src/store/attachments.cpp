/*
 * Keeps each attachment as a file named by its record id in the attachments folder, with a row in
 * attachments for its name, size, type and SHA-256, and rows in attachment_refs for the chats and
 * messages that use it. An import writes and flushes the file before it commits the rows, so a
 * committed row has its content on disk. Dropping a reference removes neither row nor file; the
 * collection then clears rows without references and files without a row. Database work goes
 * through StoreLock, while contents are read and hashed outside it.
 */
#include "korvel/chat/store/attachments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/platform/fd_io.hpp"
#include "sqlite.hpp"

namespace korvel::chat::store {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Asks for one byte beyond the limit so that the caller can tell a full file from one too long:
// with a limit of 10, a file of 12 bytes comes back as 11, and 11 > 10 shows the excess without
// reading the rest.
Result<std::string> read_limited(int fd, std::uint64_t limit) {
  auto bytes = platform::read_up_to(fd, static_cast<std::size_t>(limit) + 1);
  if (!bytes) return std::unexpected(storage_unavailable_error());
  return std::move(*bytes);
}

// Takes the last path component as the display name; a path ending in a slash has an empty one and
// is refused. The name is only stored in the row, as the file on disk is named by the record id.
Result<std::string> attachment_name(const fs::path& source) {
  const fs::path last = source.filename();
  const std::string& name = last.native();
  if (name.empty() || name == "." || name == "..") return base::fail("INVALID_FILENAME");
  // The length is in bytes, not characters: 128 two-byte letters make 256 and are refused.
  if (!base::is_valid_utf8(name) || name.size() > 255 || base::contains_control_character(name))
    return base::fail("INVALID_FILENAME");
  return name;
}

// O_EXCL makes an existing file or link of that name an error, so no stored attachment can be
// overwritten.
Result<void> write_destination(const fs::path& path, std::string_view content) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(storage_unavailable_error());
  if (!platform::write_all(fd.get(), content) || ::fsync(fd.get()) != 0)
    return std::unexpected(storage_unavailable_error());
  // The descriptor is released and closed by hand because a destructor could not report a failed
  // close.
  if (::close(fd.release()) != 0) return std::unexpected(storage_unavailable_error());
  return {};
}

Result<bool> attachment_row_exists(sqlite3* db, std::string_view id) {
  Statement select = KORVEL_TRY(Statement::prepare(db, "SELECT 1 FROM attachments WHERE id=?"));
  KORVEL_TRY(select.bind(1, id));
  return select.step();
}

// Step 2 of the collection: rows without references, their files first.
Result<void> collect_rows(sqlite3* db, const fs::path& folder) {
  // The ids are gathered first, so the SELECT is finished before the loop deletes from the table
  // it reads.
  std::vector<std::string> ids;
  {
    Statement select =
        KORVEL_TRY(Statement::prepare(db,
                                      "SELECT id FROM attachments a WHERE NOT EXISTS "
                                      "(SELECT 1 FROM attachment_refs r WHERE r.file_id=a.id)"));
    while (KORVEL_TRY(select.step()))
      ids.push_back(KORVEL_TRY(select.text(0)));
  }
  for (const auto& id : ids) {
    // The id becomes part of a path, so one holding "/" or ".." must not get as far as the unlink.
    KORVEL_TRY(check_record_id(id));
    const fs::path file = folder / id;
    struct stat info {};
    // A file already gone is no error, which lets a run finish what an earlier one left half done.
    // If the unlink fails, the row is kept and still names the file for the next attempt.
    if (::stat(file.c_str(), &info) == 0 && ::unlink(file.c_str()) != 0)
      return std::unexpected(storage_unavailable_error());
    Statement remove = KORVEL_TRY(Statement::prepare(db, "DELETE FROM attachments WHERE id=?"));
    KORVEL_TRY(remove.bind(1, id));
    KORVEL_TRY(remove.run());
  }
  return {};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Step 3: regular files named by a record id that no row names.
Result<void> collect_files(sqlite3* db, const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(storage_unavailable_error());
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every pass because the calls further down may set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(storage_unavailable_error());
      return {};
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    const std::string name = base::decode_utf8_lossy(raw);
    // An entry whose name is not a record id ends the collection with an error; it is neither
    // skipped nor deleted.
    KORVEL_TRY(check_record_id(name));
    if (KORVEL_TRY(attachment_row_exists(db, name))) continue;
    bool regular = false;
    // Some file systems leave the type out of the directory entry, so it is then asked for.
    // AT_SYMLINK_NOFOLLOW judges a link as a link, which leaves it in place as d_type would.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(storage_unavailable_error());
      regular = S_ISREG(info.st_mode);
    } else {
      regular = entry->d_type == DT_REG;
    }
    if (regular && ::unlinkat(::dirfd(dir.get()), entry->d_name, 0) != 0)
      return std::unexpected(storage_unavailable_error());
  }
}

}  // namespace

// Copies `source` into the store as a draft of the chat. The checks on chat, draft count, size and
// name all come before the destination is written, so a refusal by them leaves nothing behind. The
// caller's path is not kept; later reads use the copy.
Result<Attachment> import_attachment(ChatStore& store, std::string_view chat_id,
                                     const fs::path& source, std::string_view kind,
                                     std::string_view mime, std::uint64_t size_limit) {
  KORVEL_TRY(read_chat(store, chat_id));
  const auto drafts = KORVEL_TRY(list_attachments(store, chat_id, std::nullopt));
  // Only drafts count towards the limit, since list_attachments without a message id leaves out
  // what messages already hold.
  if (drafts.size() >= kMaxDraftAttachments) return base::fail("ATTACHMENT_LIMIT");

  // Opened first and judged on the descriptor: a FIFO opens at once without a writer and is
  // then refused, and a file swapped after the check cannot be the one read.
  base::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(storage_unavailable_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(storage_unavailable_error());
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > size_limit)
    return base::fail("FILE_SIZE_LIMIT");
  // The size from fstat may be out of date if the file grows meanwhile, so the bytes really read
  // are measured again below.
  std::string content = KORVEL_TRY(read_limited(fd.get(), size_limit));
  fd.reset();
  if (content.size() > size_limit) return base::fail("FILE_SIZE_LIMIT");

  const std::string id = new_record_id();
  const std::string name = KORVEL_TRY(attachment_name(source));
  const fs::path destination = store.attachments_path() / id;
  KORVEL_TRY(write_destination(destination, content));

  Attachment out{id, name, content.size(), std::string(mime), std::string(kind)};
  // The lambda gathers every failure of the hash-and-insert part into one result, so that a single
  // place can delete the file just written. The digest is computed before the lock is taken, which
  // keeps other users of the store from waiting for it.
  auto recorded = [&]() -> Result<void> {
    const std::string digest = base::crypto::sha256_hex(content);
    StoreLock locked = store.lock();
    sqlite3* db = locked.db();
    return in_transaction(db, [&]() -> Result<void> {
      // The values are positional and must follow the column order of the table: id, name, bytes,
      // mime, kind, sha256.
      Statement insert =
          KORVEL_TRY(Statement::prepare(db, "INSERT INTO attachments VALUES(?,?,?,?,?,?)"));
      KORVEL_TRY(insert.bind(1, out.id));
      KORVEL_TRY(insert.bind(2, out.name));
      KORVEL_TRY(insert.bind_u64(3, out.bytes));
      KORVEL_TRY(insert.bind(4, out.mime));
      KORVEL_TRY(insert.bind(5, out.kind));
      KORVEL_TRY(insert.bind(6, digest));
      KORVEL_TRY(insert.run());
      // The null message_id marks a draft. This insert comes second because file_id refers to the
      // attachments row, and foreign keys are enforced.
      Statement ref = KORVEL_TRY(Statement::prepare(
          db, "INSERT INTO attachment_refs(chat_id,file_id,message_id) VALUES(?,?,NULL)"));
      KORVEL_TRY(ref.bind(1, chat_id));
      KORVEL_TRY(ref.bind(2, out.id));
      return ref.run();
    });
  }();
  if (!recorded) {
    (void)::unlink(destination.c_str());
    return std::unexpected(database_unavailable_error());
  }
  return out;
}

// Without a message id it lists the chat's drafts, otherwise the attachments of that message. The
// SQL uses IS because "= NULL" matches no row. The rowid order gives the attachments in the order
// their references were added.
Result<std::vector<Attachment>> list_attachments(ChatStore& store, std::string_view chat_id,
                                                 const std::optional<std::string>& message_id) {
  StoreLock locked = store.lock();
  Statement select = KORVEL_TRY(Statement::prepare(
      locked.db(),
      "SELECT a.id,a.name,a.bytes,a.mime,a.kind FROM attachment_refs r "
      "JOIN attachments a ON r.file_id=a.id WHERE r.chat_id=? AND r.message_id IS ? "
      "ORDER BY r.rowid"));
  KORVEL_TRY(select.bind(1, chat_id));
  KORVEL_TRY(select.bind_optional(2, message_id));
  std::vector<Attachment> out;
  while (KORVEL_TRY(select.step())) {
    Attachment item;
    item.id = KORVEL_TRY(select.text(0));
    item.name = KORVEL_TRY(select.text(1));
    item.bytes = KORVEL_TRY(select.u64(2));
    item.mime = KORVEL_TRY(select.text(3));
    item.kind = KORVEL_TRY(select.text(4));
    out.push_back(std::move(item));
  }
  return out;
}

// Returns the content only if its size matches the caller's record and its SHA-256 matches the
// stored row. The id is checked first because it becomes a file name.
Result<std::string> read_attachment(ChatStore& store, const Attachment& attachment) {
  KORVEL_TRY(check_record_id(attachment.id));
  if (attachment.bytes > kMaxAttachmentReadBytes) return base::fail("FILE_SIZE_LIMIT");
  // O_NOFOLLOW on the open itself: a link swapped in after any check is still refused.
  const fs::path file = store.attachments_path() / attachment.id;
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return base::fail("UNSAFE_STORAGE_PATH");
    return std::unexpected(storage_unavailable_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(storage_unavailable_error());
  // The recorded size serves as the limit, so a file that has grown is caught too: with 100
  // recorded and 150 on disk, 101 bytes are read and the size comparison below fails.
  std::string content = KORVEL_TRY(read_limited(fd.get(), attachment.bytes));
  fd.reset();

  std::string stored;
  {
    StoreLock locked = store.lock();
    Statement select =
        KORVEL_TRY(Statement::prepare(locked.db(), "SELECT sha256 FROM attachments WHERE id=?"));
    KORVEL_TRY(select.bind(1, attachment.id));
    // A missing row is reported as a database error, not as damage, since there is no digest to
    // compare with.
    if (!KORVEL_TRY(select.step())) return std::unexpected(database_unavailable_error());
    stored = KORVEL_TRY(select.text(0));
  }
  if (content.size() != attachment.bytes || base::crypto::sha256_hex(content) != stored)
    return base::fail("ATTACHMENT_DAMAGED");
  return content;
}

// Drops only the draft reference; one that belongs to a message does not match and stays. Matching
// nothing is a success as well. The inner block gives the lock back before the collection takes it
// for itself.
Result<void> remove_draft_attachment(ChatStore& store, std::string_view chat_id,
                                     std::string_view attachment_id) {
  {
    StoreLock locked = store.lock();
    Statement remove = KORVEL_TRY(Statement::prepare(
        locked.db(),
        "DELETE FROM attachment_refs WHERE chat_id=? AND file_id=? AND message_id IS NULL"));
    KORVEL_TRY(remove.bind(1, chat_id));
    KORVEL_TRY(remove.bind(2, attachment_id));
    KORVEL_TRY(remove.run());
  }
  return collect_orphan_attachments(store);
}

// Runs both steps under one lock and in one transaction. Rows go first, so the file scan already
// sees them as deleted. A rollback restores rows but not unlinked files; the next run then finds
// such a row without its file and deletes it.
Result<void> collect_orphan_attachments(ChatStore& store) {
  const fs::path folder = store.attachments_path();
  StoreLock locked = store.lock();
  sqlite3* db = locked.db();
  return in_transaction(db, [&]() -> Result<void> {
    KORVEL_TRY(collect_rows(db, folder));
    return collect_files(db, folder);
  });
}

json::JsonValue attachment_to_json(const Attachment& attachment) {
  return json::to_json_value(attachment);
}

json::JsonValue attachments_to_json_array(const std::vector<Attachment>& attachments) {
  return json::to_json_value(attachments);
}

}  // namespace korvel::chat::store
