/*
 * Turns an input_file part into a text part that holds the file's name and content.
 * input_file_to_text_part checks the members, takes the file from inline data or from the store,
 * decodes it and puts a frame around it. The tally lives with the caller and grows from call to
 * call, so its limits on count and bytes hold for all files that share it.
 */
#include "korvel/server/files/input_files.hpp"

#include <optional>
#include <utility>

#include "korvel/base/clock.hpp"
#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/json/writer.hpp"
#include "korvel/base/saturating.hpp"
#include "korvel/server/files/file_types.hpp"
#include "korvel/server/files/limits.hpp"
#include "korvel/server/files/owner.hpp"
#include "korvel/server/files/store.hpp"

namespace korvel::server::files {
namespace {

using base::json::find_member;
using base::json::JsonValue;

// Present and not null.
const JsonValue* given(const JsonValue& part, std::string_view key) {
  // Lets a part carry "file_id": null beside real file_data and still count as having one source.
  const JsonValue* value = find_member(part, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// An inline file: its name and decoded bytes.
base::Result<UserFile> inline_file(const JsonValue& part, const JsonValue& data) {
  const JsonValue* name = find_member(part, "filename");
  if (name == nullptr || !name->is_string()) return base::fail("INVALID_FILENAME", 400);
  const std::string& filename = name->get_ref<const std::string&>();
  // Called for its check alone: a bad name fails before the data is looked at.
  KORVEL_TRY(file_type_from_filename(filename));
  if (!data.is_string()) return base::fail("INVALID_FILE_DATA", 400);
  std::string_view base64 = data.get_ref<const std::string&>();
  // In "data:text/plain;base64,aGk=" media becomes "text/plain" and base64 becomes "aGk=". Text
  // without the prefix is taken as bare base64, with no declared type to check.
  if (base64.starts_with("data:")) {
    const std::string_view rest = base64.substr(5);
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return base::fail("INVALID_FILE_DATA", 400);
    std::string_view media = rest.substr(0, comma);
    constexpr std::string_view suffix = ";base64";
    if (!media.ends_with(suffix)) return base::fail("INVALID_FILE_DATA", 400);
    media.remove_suffix(suffix.size());
    KORVEL_TRY(check_declared_media_type(filename, media));
    base64 = rest.substr(comma + 1);
  }
  // Checked before decoding, so an oversized text is never copied.
  if (base64.size() > kInlineFileBase64Chars) return base::fail("FILE_SIZE_LIMIT", 413);
  // Only the canonical padded form: decoding and encoding again must give the same text.
  auto bytes = base::crypto::decode_base64_canonical(base64);
  if (!bytes) return base::fail("INVALID_FILE_DATA", 400);
  return UserFile{filename, std::move(*bytes)};
}

// A stored file of the caller.
base::Result<UserFile> stored_file(const FileReading& reading, const http::Auth& caller,
                                   const JsonValue& part, const JsonValue& id) {
  // A stored file brings its own name, so a second one in the part is refused.
  if (given(part, "filename") != nullptr) return base::fail("INVALID_INPUT_FILE", 400);
  // The owner is derived from the caller and never from the part, and the lookup gets it together
  // with the id.
  const std::string owner = KORVEL_TRY(require_file_owner(reading.records, caller));
  if (!id.is_string()) return base::fail("INVALID_FILE_ID", 400);
  return read_user_file(reading.store, owner, id.get_ref<const std::string&>(),
                        base::unix_now(reading.clock));
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string quoted;
  // The 2 extra bytes are the surrounding quotes; escapes may still make the text grow.
  quoted.reserve(text.size() + 2);
  base::json::append_json_string(quoted, text);
  return quoted;
}

// A failure does not take back what was already added to the tally.
base::Result<JsonValue> input_file_to_text_part(InputFileTally& tally, const FileReading& reading,
                                                const http::Auth& caller, const JsonValue& part) {
  if (!part.is_object()) return base::fail("INVALID_INPUT_FILE", 400);
  // An unknown member is refused even if its value is null.
  for (const auto& [key, value] : part.items()) {
    if (key != "type" && key != "file_id" && key != "filename" && key != "file_data")
      return base::fail("UNSUPPORTED_FILE_PARAMETER", 400);
  }
  // Counted before its source is looked at: a ninth file is refused whatever it names.
  if (++tally.files > kInputFiles) return base::fail("INPUT_FILE_LIMIT", 400);
  const JsonValue* data = given(part, "file_data");
  const JsonValue* id = given(part, "file_id");
  // Equal results mean that both sources or neither were given; exactly one is required.
  if ((data == nullptr) == (id == nullptr)) return base::fail("INVALID_INPUT_FILE", 400);

  const UserFile file = KORVEL_TRY(id != nullptr ? stored_file(reading, caller, part, *id)
                                                 : inline_file(part, *data));
  // text is a view into file.content, so file must stay alive and unchanged until the text is
  // copied below.
  const std::string_view text = KORVEL_TRY(decode_file_text(file.content));
  // The bytes as given, a byte-order mark included.
  const std::uint64_t size = file.content.size();
  // Saturates, because a sum that wrapped round could fall below the limit again.
  tally.bytes = base::saturating_add(tally.bytes, size);
  if (tally.bytes > kInputFileBytes) return base::fail("INPUT_FILE_LIMIT", 400);

  // Quoting escapes a quote inside the name, so the name cannot end its own quotes early.
  std::string framed = "[Attached file " + json_quote(file.filename) + "]\n";
  // The closing line is 20 characters long, its line break included, so the appends need no
  // further allocation.
  framed.reserve(framed.size() + text.size() + 20);
  framed.append(text).append("\n[End attached file]");
  // Built member by member: an initializer list would copy the text once more.
  JsonValue text_part = JsonValue::object();
  text_part["type"] = "text";
  text_part["text"] = std::move(framed);
  return text_part;
}

}  // namespace korvel::server::files
