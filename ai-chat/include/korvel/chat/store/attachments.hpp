// Attachments: files copied once into attachments/ under a record id, described by a row of
// `attachments` and tied to a chat (a draft) or a message by rows of `attachment_refs`.
// Import and read-back do their file work outside the store lock, between locked steps; the
// orphan collection holds the lock and one transaction for its whole run. Any thread.
//
// Codes: ATTACHMENT_LIMIT (8 drafts already), FILE_SIZE_LIMIT (not a regular file, over the
// caller's limit, or a record over 16 MiB to read), INVALID_FILENAME, UNSAFE_STORAGE_PATH (the
// file read back is a link), ATTACHMENT_DAMAGED (length or digest differs), INVALID_LOCAL_ID,
// LOCAL_STORAGE_UNAVAILABLE, LOCAL_DATABASE_UNAVAILABLE, and those of `read_chat`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json/record.hpp"
#include "korvel/chat/store/chat_store.hpp"

namespace korvel::chat::store {

struct Attachment {
  std::string id;
  std::string name;
  std::uint64_t bytes = 0;
  std::string mime;
  std::string kind;
};

inline constexpr std::uint64_t kMaxDraftAttachments = 8;
inline constexpr std::uint64_t kMaxAttachmentReadBytes = 16 * 1024 * 1024;

// Copies the file at `source` (fsynced before its row is committed) as a new draft
// attachment of the chat. A pipe, a device or a folder is refused without waiting on it.
Result<Attachment> import_attachment(ChatStore& store, std::string_view chat_id,
                                     const std::filesystem::path& source, std::string_view kind,
                                     std::string_view mime, std::uint64_t size_limit);
// The chat's drafts (no message id) or the message's attachments, in reference order.
Result<std::vector<Attachment>> list_attachments(ChatStore& store, std::string_view chat_id,
                                                 const std::optional<std::string>& message_id);
// The file's bytes, checked against the record's length and the stored digest.
Result<std::string> read_attachment(ChatStore& store, const Attachment& attachment);
Result<void> remove_draft_attachment(ChatStore& store, std::string_view chat_id,
                                     std::string_view attachment_id);
// Removes the rows nothing refers to with their files, and regular files named by a record
// id that no row names.
Result<void> collect_orphan_attachments(ChatStore& store);

// The JSON forms of the record below.
base::json::JsonValue attachment_to_json(const Attachment& attachment);
base::json::JsonValue attachments_to_json_array(const std::vector<Attachment>& attachments);

}  // namespace korvel::chat::store

template <>
struct korvel::base::json::Record<korvel::chat::store::Attachment> {
  using A = korvel::chat::store::Attachment;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      defaulted("id", &A::id), defaulted("name", &A::name), defaulted("bytes", &A::bytes),
      defaulted("mime", &A::mime), defaulted("kind", &A::kind));
};
