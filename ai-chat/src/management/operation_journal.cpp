/*
 * Turns the operation journal into JSON text and back, and keeps it as one value in the chat
 * store's metadata. Loading checks the size of the text and the number of entries; saving replaces
 * the whole value. Nothing here takes a lock, so a caller that loads, changes and saves must keep
 * others out meanwhile.
 */
#include "korvel/chat/management/operation_journal.hpp"

#include <exception>

#include "korvel/chat/store/meta.hpp"

namespace korvel::chat::management {

namespace json = base::json;

// Active means not known to have ended, so "unknown" and any unfamiliar word count as active too.
bool is_active_status(std::string_view status) {
  return status != "failed" && status != "rejected" && status != "completed" &&
         status != "cancelled";
}

Result<std::vector<Operation>> journal_from_text(std::string_view text) {
  // Measured before parsing, so text over the limit costs no parse.
  if (text.size() > kMaxJournalBytes)
    return std::unexpected(error_from_code("INVALID_OPERATION_JOURNAL"));
  json::ReadOptions options;
  options.max_length = kMaxJournalBytes;
  auto journal = json::read_json_bytes<std::vector<Operation>>(text, options);
  // Text that does not parse gets the invalid data error, while a broken limit gives
  // INVALID_OPERATION_JOURNAL.
  if (!journal) return std::unexpected(invalid_data_error());
  if (journal->size() > kMaxJournalEntries)
    return std::unexpected(error_from_code("INVALID_OPERATION_JOURNAL"));
  return std::move(*journal);
}

Result<std::string> journal_to_text(const std::vector<Operation>& journal) {
  // The writer refuses nothing it was given, but a value tree from elsewhere could hold
  // what JSON cannot say; that is a failure to write, not a crash.
  try {
    return json::write_json_compact(journal);
  } catch (const std::exception&) {
    return std::unexpected(invalid_data_error());
  }
}

Result<std::vector<Operation>> load_operation_journal(store::ChatStore& store) {
  const auto stored = KORVEL_TRY(store::read_meta(store, kJournalMetaKey));
  // A store that has no journal yet reads as an empty list, not as an error.
  return journal_from_text(stored ? std::string_view(*stored) : std::string_view("[]"));
}

Result<void> save_operation_journal(store::ChatStore& store,
                                    const std::vector<Operation>& journal) {
  // The text is complete before the store is touched, so a failed conversion leaves the stored
  // journal as it was.
  const std::string text = KORVEL_TRY(journal_to_text(journal));
  return store::write_meta(store, kJournalMetaKey, text);
}

Result<json::JsonValue> operation_to_json(const Operation& operation) {
  try {
    return json::to_json_value(operation);
  } catch (const std::exception&) {
    return std::unexpected(invalid_data_error());
  }
}

}  // namespace korvel::chat::management
