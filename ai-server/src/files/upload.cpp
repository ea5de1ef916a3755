#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/http/host.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/base/multipart.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/server/files/file_types.hpp"
#include "korvel/server/files/owner.hpp"
#include "korvel/server/files/routes.hpp"
#include "korvel/server/files/store.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::files {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;
using storage::storage_error;

constexpr std::string_view kPurpose = "purpose";
constexpr std::string_view kAnchor = "expires_after[anchor]";
constexpr std::string_view kSeconds = "expires_after[seconds]";

// The time one upload may take: 120 seconds, lowered by KORVEL_TEST_UPLOAD_TIMEOUT_MS.
std::chrono::steady_clock::duration upload_time_limit() {
  static const auto limit = base::http::lowered_by_environment(
      std::chrono::seconds(kUploadTimeoutSeconds), "KORVEL_TEST_UPLOAD_TIMEOUT_MS");
  return limit;
}

// What the parts of one upload have said so far, and the file bytes waiting to be written.
// The parser calls it on the request's task; the disk work happens between two pieces of the
// body, on the blocking pool.
class UploadParts final : public base::MultipartHandler {
 public:
  explicit UploadParts(const UploadGuard& guard) : guard_(guard) {}

  base::Result<base::PartDelivery> begin_part(const base::MultipartPart& part) override {
    if (!part.name) return base::fail("UNSUPPORTED_FILE_PARAMETER", 400);
    const std::string& name = *part.name;
    if (name == "file") {
      if (file_seen_) return std::unexpected(base::invalid_multipart_error());
      file_seen_ = true;
      if (!part.filename) return base::fail("INVALID_FILENAME", 400);
      KORVEL_TRY(check_declared_media_type(*part.filename,
                                           part.content_type.value_or("application/octet-stream")));
      file_name_ = *part.filename;
      open_file = true;
      in_file_ = true;
      return base::PartDelivery::stream;
    }
    if (name != kPurpose && name != kAnchor && name != kSeconds)
      return base::fail("UNSUPPORTED_FILE_PARAMETER", 400);
    if (texts.contains(name)) return base::fail("UNSUPPORTED_FILE_PARAMETER", 400);
    in_file_ = false;
    text_name_ = name;
    return base::PartDelivery::collect;
  }

  base::Result<void> part_bytes(std::string_view bytes) override {
    // Counted against the limits before a byte of it is written.
    KORVEL_TRY(reserve_upload_bytes(guard_, bytes.size()));
    to_write.append(bytes);
    return {};
  }

  base::Result<void> end_part(std::string collected) override {
    if (in_file_) {
      file_ended = true;
      return {};
    }
    if (!base::is_valid_utf8(collected)) return std::unexpected(base::invalid_multipart_error());
    texts.emplace(std::move(text_name_), std::move(collected));
    return {};
  }

  const std::string& file_name() const { return file_name_; }

  // The disk work the parts asked for: open `content`, write these bytes, then sync and close.
  bool open_file = false;
  std::string to_write;
  bool file_ended = false;
  std::map<std::string, std::string, std::less<>> texts;

 private:
  const UploadGuard& guard_;
  bool file_seen_ = false;
  bool in_file_ = false;
  std::string file_name_;
  std::string text_name_;
};

// Runs the disk work the last piece of the body asked for. True once the file is complete.
asio::awaitable<base::Result<bool>> write_content(UploadParts& parts, const UploadGuard& guard,
                                                  base::UniqueFd& content) {
  auto& pool = base::blocking_pool();
  if (parts.open_file) {
    parts.open_file = false;
    const auto path = guard.dir() / "content";
    auto opened = co_await base::run_blocking(pool, [&]() -> platform::IoResult<base::UniqueFd> {
      base::UniqueFd fd(platform::retry_interrupted([&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      }));
      if (!fd) return std::unexpected(platform::IoError::last());
      return fd;
    });
    if (!opened) co_return std::unexpected(storage_error(opened.error()));
    content = std::move(*opened);
  }
  if (!parts.to_write.empty()) {
    auto written = co_await base::run_blocking(
        pool, [&] { return platform::write_all(content.get(), parts.to_write); });
    if (!written) co_return std::unexpected(storage_error(written.error()));
    parts.to_write.clear();
  }
  if (!parts.file_ended) co_return false;
  parts.file_ended = false;
  auto closed = co_await base::run_blocking(pool, [&]() -> platform::IoResult<void> {
    if (::fsync(content.get()) != 0) return std::unexpected(platform::IoError::last());
    if (::close(content.release()) != 0) return std::unexpected(platform::IoError::last());
    return {};
  });
  if (!closed) co_return std::unexpected(storage_error(closed.error()));
  co_return true;
}

// What a body that failed on its way is answered, as on every other route: past the body
// limit (announced or arriving) BODY_TOO_LARGE 413, cut off or malformed HTTP INVALID_REQUEST
// 400, a server short of body memory SERVER_BUSY 503. A stalled body is an upload that did
// not arrive in time. Only the form inside the body is INVALID_MULTIPART's.
base::Error body_fault(base::Error error) {
  if (error.code == "BODY_TIMEOUT") return {"FILE_UPLOAD_TIMEOUT", 408};
  return error;
}

// The lifetime the text parts ask for, in seconds.
base::Result<std::uint64_t> lifetime_of(
    const std::map<std::string, std::string, std::less<>>& texts) {
  const auto anchor = texts.find(kAnchor);
  const auto seconds = texts.find(kSeconds);
  if (anchor == texts.end() && seconds == texts.end()) return kDefaultLifetimeSeconds;
  if (anchor == texts.end() || seconds == texts.end() || anchor->second != "created_at")
    return base::fail("INVALID_FILE_EXPIRATION", 400);
  std::string_view digits = seconds->second;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return base::fail("INVALID_FILE_EXPIRATION", 400);
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return base::fail("INVALID_FILE_EXPIRATION", 400);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < kMinimumLifetimeSeconds || value > kMaximumLifetimeSeconds)
    return base::fail("INVALID_FILE_EXPIRATION", 400);
  return value;
}

// The upload itself. `slot` and `guard` receive the upload slot and the upload as soon as they
// exist, so that the caller can let them go however this ends.
asio::awaitable<base::Result<JsonValue>> upload_file(const FilesCall& call, std::string boundary,
                                                     std::optional<base::Permit::Guard>& slot,
                                                     std::optional<UploadGuard>& guard) {
  const auto store = call.parts.store;
  const std::string owner = KORVEL_CO_TRY(require_file_owner(call.records, call.caller));
  // Never queued: a fifth upload is refused at once.
  slot = store->upload_slots().try_acquire();
  if (!slot) co_return base::fail("FILE_UPLOAD_BUSY", 429);
  KORVEL_CO_TRY_AWAIT(UploadGuard started, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return begin_upload(store, owner);
                      }));
  guard.emplace(std::move(started));

  UploadParts parts(*guard);
  base::MultipartParser parser(boundary, {.collect_bytes = kTextPartBytes});
  base::UniqueFd content;
  bool file_complete = false;
  for (;;) {
    auto piece = co_await call.request.read_body_piece();
    if (!piece) co_return std::unexpected(body_fault(piece.error()));
    if (!*piece) break;
    KORVEL_CO_CHECK(parser.feed(**piece, parts));
    KORVEL_CO_TRY_AWAIT(const bool ended, co_await write_content(parts, *guard, content));
    file_complete = file_complete || ended;
  }
  KORVEL_CO_CHECK(parser.finish());

  const auto purpose = parts.texts.find(kPurpose);
  if (purpose == parts.texts.end() || purpose->second != "user_data")
    co_return base::fail("UNSUPPORTED_FILE_PURPOSE", 400);
  const std::uint64_t lifetime = KORVEL_CO_TRY(lifetime_of(parts.texts));
  // The key may have been revoked while the body arrived.
  KORVEL_CO_TRY(require_file_owner(*call.parts.core.snapshot(), call.caller));
  if (!file_complete) co_return base::fail("FILE_REQUIRED", 400);
  co_return co_await base::run_blocking(
      base::blocking_pool(), [&] { return finish_upload(*guard, parts.file_name(), lifetime); });
}

// upload_file with what it throws (a failed allocation, say) as an answer error, so that the
// race against the time limit ends at once.
asio::awaitable<base::Result<JsonValue>> upload_answer(const FilesCall& call, std::string boundary,
                                                       std::optional<base::Permit::Guard>& slot,
                                                       std::optional<UploadGuard>& guard) {
  try {
    co_return co_await upload_file(call, std::move(boundary), slot, guard);
  } catch (const std::exception&) {
  }
  co_return base::fail("STORAGE_UNAVAILABLE", 500);
}

}  // namespace

asio::awaitable<base::Result<JsonValue>> createOpenAIFile(const FilesCall& call) {
  using namespace asio::experimental::awaitable_operators;
  const auto content_type = base::http::header_text(call.request.header(), "content-type");
  std::string boundary = KORVEL_CO_TRY(base::multipart_boundary(content_type.value_or("")));

  const base::Clock& clock = call.parts.store->clock();
  const auto deadline = clock.monotonic_now() + upload_time_limit();
  std::optional<base::Permit::Guard> slot;
  std::optional<UploadGuard> guard;
  auto raced = co_await (upload_answer(call, std::move(boundary), slot, guard) ||
                         clock.sleep_until(deadline));
  // Stopped where it stood, or ended: either way nothing of an uncommitted upload stays, and
  // its slot is free once its folder is gone.
  if (guard && !guard->committed())
    co_await base::run_blocking(base::blocking_pool(), [&] { guard->release(); });
  slot.reset();
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // The time ran out just as the file was stored: it is there, so it is the answer.
  if (guard && guard->committed()) {
    const auto held = call.parts.store->lock();
    const auto& records = call.parts.store->maps().records;
    if (const auto record = records.find(guard->id()); record != records.end())
      co_return file_object_json(record->second);
  }
  co_return base::fail("FILE_UPLOAD_TIMEOUT", 408);
}

}  // namespace korvel::server::files
