/*
 * Brings local files into a chat as draft attachments. Files named by path, dropped on the window
 * or picked in a dialog all end in import_files, which checks the chat, the model and each file's
 * type before the first copy and takes its own copies back if a later one fails. Dropped paths
 * wait in the backend under their text form, and only texts recorded there are accepted
 * afterwards. The dialog's callback is turned into something a coroutine can await, and the import
 * that follows runs on the blocking pool.
 */
#include "korvel/chat/application/file_import.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/chat/application/connections.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/transport/discovery.hpp"

namespace korvel::chat::application {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::json::JsonValue;

namespace {

// What one file is imported as; decided for every file before the first is copied.
struct ImportItem {
  fs::path path;
  std::string kind;
  std::string mime;
  // In bytes, chosen by kind and handed to the store together with the file.
  std::uint64_t limit = 0;
};

// The member at `keys` of nested objects, or null.
const JsonValue* member_at(const JsonValue& value, std::initializer_list<const char*> keys) {
  // The result points into `value`, so it is good only while that object lives unchanged.
  const JsonValue* at = &value;
  for (const char* key : keys) {
    at = base::json::find_member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

// Only the exact string "supported" counts; a missing member, another type or another word all
// mean no.
bool supported(const JsonValue& model, const char* kind) {
  const JsonValue* value = member_at(model, {"attachments", kind});
  return value && value->is_string() && value->get_ref<const std::string&>() == "supported";
}

// The text formats the server reads, or null.
const JsonValue* text_formats(const JsonValue& discovery) {
  const JsonValue* formats =
      member_at(discovery, {"capabilities", "attachments", "text", "formats"});
  return formats && formats->is_array() ? formats : nullptr;
}

// The extension of the path's last component in lower case; empty when it has none (no ".",
// only a leading ".", "..", or not UTF-8).
std::string lowered_extension(const fs::path& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name. For
  // "/home/a/Notes.tar.GZ" the name is "Notes.tar.GZ", its last dot is at 9 and the result is
  // "gz".
  const std::string& text = path.native();
  const std::string_view name = std::string_view(text).substr(text.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {};
  std::string extension(name.substr(dot + 1));
  if (!base::is_valid_utf8(extension)) return {};
  // Only ASCII letters change, whatever the locale, so the bytes of longer UTF-8 characters stay
  // as they are.
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

// Judges by extension and does not open the file. The three image extensions are settled first and
// never reach the server's text formats, so an image for a model without image support fails even
// if a text format lists its extension.
Result<ImportItem> import_item(const fs::path& path, const JsonValue& model,
                               const JsonValue& discovery) {
  const std::string extension = lowered_extension(path);
  if (extension == "png" || extension == "jpg" || extension == "jpeg") {
    if (!supported(model, "images")) return base::fail("MODEL_IMAGE_UNAVAILABLE");
    return ImportItem{path, "image", extension == "png" ? "image/png" : "image/jpeg",
                      kMaxImageImportBytes};
  }
  if (!supported(model, "text")) return base::fail("MODEL_FILE_UNAVAILABLE");
  if (const JsonValue* formats = text_formats(discovery))
    for (const JsonValue& format : *formats) {
      const JsonValue* extensions = base::json::find_member(format, "extensions");
      if (!extensions || !extensions->is_array()) continue;
      for (const JsonValue& listed : *extensions) {
        if (!listed.is_string() || listed.get_ref<const std::string&>() != extension) continue;
        const JsonValue* mime = base::json::find_member(format, "mime_type");
        // The first format that lists the extension wins. One without a usable MIME type still
        // serves, as text/plain.
        return ImportItem{path, "text",
                          mime && mime->is_string() ? mime->get<std::string>() : "text/plain",
                          kMaxTextImportBytes};
      }
    }
  return base::fail("UNSUPPORTED_FILE_TYPE");
}

Result<JsonValue> draft_attachments(Backend& backend, std::string_view chat_id) {
  return store::attachments_to_json_array(
      KORVEL_TRY(store::list_attachments(*backend.store, chat_id, std::nullopt)));
}

// The extensions the dialog offers for a category: images, or the first text format of that
// category; UNSUPPORTED_FILE_TYPE when the server reads none of it.
Result<std::vector<std::string>> offered_extensions(const JsonValue& discovery,
                                                    const std::string& category) {
  if (category == "image") return std::vector<std::string>{"png", "jpg", "jpeg"};
  if (const JsonValue* formats = text_formats(discovery))
    for (const JsonValue& format : *formats) {
      const JsonValue* named = base::json::find_member(format, "category");
      if (!named || !named->is_string() || named->get_ref<const std::string&>() != category)
        continue;
      const JsonValue* extensions = base::json::find_member(format, "extensions");
      // Leaves the loop instead of trying the next format, since only the first one of the
      // category counts; without an extension list it ends in UNSUPPORTED_FILE_TYPE.
      if (!extensions || !extensions->is_array()) break;
      std::vector<std::string> offered;
      for (const JsonValue& listed : *extensions)
        if (listed.is_string()) offered.push_back(listed.get<std::string>());
      return offered;
    }
  return base::fail("UNSUPPORTED_FILE_TYPE");
}

using Chosen = std::optional<std::vector<fs::path>>;

// The dialog's answer, delivered on the waiting task's executor.
asio::awaitable<Chosen> chosen_files(Frontend& frontend, FileDialog dialog) {
  auto initiation = [&frontend](auto handler, FileDialog shown) {
    // The completion handler can only be moved, so it sits behind a shared pointer that lets the
    // callback around it be copied.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    frontend.choose_files(std::move(shown), [held](Chosen chosen) {
      const auto executor = asio::get_associated_executor(*held);
      // Posted and not called directly, so the coroutine resumes on its own executor whichever
      // thread the frontend answers on, and never inside the frontend's call.
      asio::post(executor, [held, chosen = std::move(chosen)]() mutable {
        // A completion handler may run only once, so the frontend has to answer each dialog
        // exactly once.
        std::move (*held)(std::move(chosen));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Chosen)>(
      initiation, asio::use_awaitable, std::move(dialog));
}

}  // namespace

// Forgets the paths of the drag before, so that import_dropped_files no longer accepts their
// texts.
void begin_drag(Backend& backend) {
  backend.dropped_paths.lock()->clear();
}

std::vector<std::string> accept_drop(Backend& backend, const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  auto dropped = backend.dropped_paths.lock();
  for (const fs::path& path : paths) {
    // A Linux file name need not be valid UTF-8, so the text may not lead back to the file. That
    // is why the real path is kept beside it. If two paths decode to the same text, the later one
    // takes the entry.
    std::string text = base::decode_utf8_lossy(path.native());
    (*dropped)[text] = path;
    texts.push_back(std::move(text));
  }
  return texts;
}

Result<JsonValue> import_files(Backend& backend, std::string_view chat_id,
                               const std::vector<fs::path>& paths) {
  // Only the check is wanted: the chat must belong to the current connection. The client itself is
  // not needed.
  KORVEL_TRY(connection_for_chat(backend, chat_id));
  // Held to the end: no reply may start while the drafts change.
  const auto replying = backend.replying.lock();
  if (replying->contains(std::string(chat_id))) return base::fail("CHAT_BUSY");
  // Copied, so that the discovery lock is not held while files are read.
  const JsonValue discovery = *backend.discovery.lock();
  const store::ChatSummary chat = KORVEL_TRY(store::read_chat(*backend.store, chat_id));
  const JsonValue model = KORVEL_TRY(transport::check_model_ready(discovery, chat.model));
  const auto drafts = KORVEL_TRY(store::list_attachments(*backend.store, chat_id, std::nullopt));
  // Existing drafts and new files count together, and a batch that goes over is refused whole, not
  // cut short. With 3 drafts and 2 files the sum tested is 5.
  if (drafts.size() + paths.size() > store::kMaxDraftAttachments)
    return base::fail("ATTACHMENT_LIMIT");
  // Every type is decided before anything is copied, so one unsupported file refuses the batch and
  // leaves the drafts as they were.
  std::vector<ImportItem> items;
  for (const fs::path& path : paths)
    items.push_back(KORVEL_TRY(import_item(path, model, discovery)));

  std::vector<std::string> imported;
  for (const ImportItem& item : items) {
    auto attachment = store::import_attachment(*backend.store, chat_id, item.path, item.kind,
                                               item.mime, item.limit);
    if (!attachment) {
      // Takes back only what this call added; drafts that were there before stay. The results of
      // the removals are ignored, because the error to report is the one that stopped the import.
      for (const std::string& id : imported)
        (void)store::remove_draft_attachment(*backend.store, chat_id, id);
      return std::unexpected(attachment.error());
    }
    imported.push_back(attachment->id);
  }
  return draft_attachments(backend, chat_id);
}

Result<JsonValue> import_dropped_files(Backend& backend, std::string_view chat_id,
                                       const std::vector<std::string>& paths) {
  // The texts serve as lookup keys and are never opened as paths. A single one that accept_drop
  // did not record since the last begin_drag refuses the whole call. The inner scope frees the map
  // before import_files takes its own locks and copies files.
  std::vector<fs::path> delivered;
  {
    const auto dropped = backend.dropped_paths.lock();
    for (const std::string& text : paths) {
      const auto found = dropped->find(text);
      if (found == dropped->end()) return base::fail("INVALID_DATA");
      delivered.push_back(found->second);
    }
  }
  return import_files(backend, chat_id, delivered);
}

asio::awaitable<Result<JsonValue>> pick_files(std::shared_ptr<Backend> backend, std::string chat_id,
                                              std::optional<std::string> category,
                                              std::optional<std::string> label) {
  // Asked before the dialog opens, so that the user does not choose files for a chat that cannot
  // take them.
  KORVEL_CO_TRY(connection_for_chat(*backend, chat_id));
  if (!category) co_return base::fail("INVALID_ACTION");
  // This copy only shapes the dialog. The import reads the record afresh, since it may change
  // while the dialog is open.
  const JsonValue discovery = *backend->discovery.lock();
  FileDialog dialog;
  dialog.extensions = KORVEL_CO_TRY(offered_extensions(discovery, *category));
  dialog.title = label.value_or("AI Chat");
  dialog.filter_name = label.value_or("Files");
  // No lock while the user chooses: the import checks the chat again.
  const Chosen chosen = co_await chosen_files(*backend->frontend, std::move(dialog));
  // Capturing by reference works because this coroutine waits for the blocking run, which keeps
  // its frame and the captured variables alive.
  auto import = [&]() -> Result<JsonValue> {
    // A dialog closed without a choice is no error: the caller gets the drafts as they stand.
    if (!chosen) return draft_attachments(*backend, chat_id);
    return import_files(*backend, chat_id, *chosen);
  };
  co_return co_await base::run_blocking(base::blocking_pool(), import);
}

}  // namespace korvel::chat::application
