// Files attached to a chat's draft: chosen in the native file dialog ("pick_files") or dropped
// on the window ("import_files"). Every check that needs no file content (the chat's
// connection, a running reply, the model's kinds, the draft limit, each file's kind) runs
// before the first copy, so one unacceptable file imports nothing; a failed copy removes the
// files of the call already copied.
//
// Only paths the window's own drop handler delivered since the last drag began are imported
// from the page: a page script cannot name other files. The window reports drags through
// `begin_drag` and `accept_drop`; the dialog's paths go to the import as the dialog gave them.
//
// Codes: INVALID_ACTION ("chat_id", "category"), INVALID_DATA ("paths" not a list of texts,
// or one not dropped), CONNECTION_REQUIRED, CHAT_NOT_FOUND, CHAT_CONNECTION_CHANGED,
// CHAT_BUSY, MODEL_NOT_AVAILABLE, MODEL_NOT_READY, ATTACHMENT_LIMIT, MODEL_IMAGE_UNAVAILABLE,
// MODEL_FILE_UNAVAILABLE, UNSUPPORTED_FILE_TYPE, and those of `import_attachment`
// (FILE_SIZE_LIMIT, INVALID_FILENAME, LOCAL_STORAGE_UNAVAILABLE, ...).
//
// Threads: any thread. The import blocks (store and file copies) and holds the `replying`
// lock throughout, so no reply starts meanwhile: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::application {

inline constexpr std::uint64_t kMaxImageImportBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxTextImportBytes = 4 * 1024 * 1024;

// A drag entered the window: the paths of earlier drops are no longer importable.
void begin_drag(Backend& backend);
// The paths of a native drop, remembered as importable; gives their text forms (bytes that
// are not UTF-8 as U+FFFD), which the window hands to the page.
std::vector<std::string> accept_drop(Backend& backend,
                                     const std::vector<std::filesystem::path>& paths);

// Copies the files into the chat's draft; the chat's draft attachments afterwards, as JSON.
Result<base::json::JsonValue> import_files(Backend& backend, std::string_view chat_id,
                                           const std::vector<std::filesystem::path>& paths);

// "pick_files": the chat checked, the dialog shown with the category's extensions (a missing
// category INVALID_ACTION, an unknown one UNSUPPORTED_FILE_TYPE before any dialog), the chosen
// files imported; a cancelled dialog gives the drafts unchanged. No lock while it waits.
boost::asio::awaitable<Result<base::json::JsonValue>> pick_files(
    std::shared_ptr<Backend> backend, std::string chat_id, std::optional<std::string> category,
    std::optional<std::string> label);

// "import_files": the page's paths, each of them delivered by the last drag's drops, else
// INVALID_DATA and nothing imported.
Result<base::json::JsonValue> import_dropped_files(Backend& backend, std::string_view chat_id,
                                                   const std::vector<std::string>& paths);

}  // namespace korvel::chat::application
