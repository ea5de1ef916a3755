// Codes: UPDATE_HTTP_UNAVAILABLE (no client), UPDATE_URL_REFUSED (a URL that does not parse or
// breaks the redirect rule), UPDATE_REDIRECT_INVALID, UPDATE_DOWNLOAD_FAILED (connection,
// TLS, transfer, time limit), UPDATE_RELEASE_UNAVAILABLE (404, or nothing newer),
// UPDATE_WEVRA_UNAVAILABLE (any other status), UPDATE_MANIFEST_TOO_LARGE,
// UPDATE_MANIFEST_INVALID, UPDATE_CATALOG_MISMATCH, UPDATE_RELEASE_INVALID,
// UPDATE_OFFER_CHANGED, UPDATE_ROLLBACK_UNAVAILABLE, UPDATE_STORAGE_UNSAFE,
// UPDATE_STORAGE_UNAVAILABLE, UPDATE_PACKAGE_INTEGRITY, UPDATE_CANCELLED, and those of the
// release checks and the journal, passed through.
#include "service/staging.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <exception>
#include <utility>

#include "korvel/base/blocking.hpp"
#include "korvel/base/url.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/updater/json_file.hpp"
#include "korvel/updater/private_directory.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace bhttp = boost::beast::http;
using base::Result;

// Applied twice to a JSON answer: as the client's body limit and again by fetch_release_json while
// it gathers the pieces.
constexpr std::size_t kJsonAnswerLimit = 65536;
constexpr int kRequestsPerFetch = 5;

// The pool in parts is only borrowed, so whoever sets it must keep it alive until the task has
// ended.
asio::thread_pool& pool_of(const StagingParts& parts) {
  return parts.blocking != nullptr ? *parts.blocking : base::blocking_pool();
}

// Turns the result type of the release checks into this service's Result and keeps the error code,
// so that those checks can stand inside KORVEL_TRY. The void case has its own branch because it
// holds no value to move out.
template <class T>
Result<T> checked(Checked<T> result) {
  if (!result) return base::fail(result.error());
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
  else
    return {};
}

// Both fetch functions paste the target into a URL, so it has to equal one of the two known names
// exactly before any request is built.
bool is_supported_target(std::string_view target) {
  return target == linux_target || target == windows_target;
}

// The origin the URL goes to, written as the base URL is.
std::string origin_of(const base::Url& url) {
  // A URL without a host gives just the scheme and "://", which equals no base URL that has a
  // host. A port is part of the result: port 8443 adds ":8443", so the same host on another port
  // is a different origin.
  std::string origin = url.scheme + "://" + url.host.value_or("");
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

// The origin is compared as text, so a base_url with a trailing "/" or another scheme than https
// would refuse every URL. User name and password are tested on their own because origin_of leaves
// them out. The prefixes end in "/" so that a sibling path such as "/downloads/ai-server-old/x"
// does not pass.
bool passes_redirect_rule(const base::Url& url, std::string_view base_url) {
  return url.scheme == "https" && origin_of(url) == base_url && url.username.empty() &&
         url.password.empty() &&
         (url.path.starts_with("/downloads/ai-server/") ||
          url.path.starts_with("/distribution/ai-server/"));
}

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up are refused whether char is signed or not: signed, they are negative and
    // fall below 0x20; unsigned, they lie above 0x7e. An empty text passes.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The client's own failures as this service's code.
base::Error transfer_failure(const base::Error& error, std::string_view too_large) {
  // The caller names the code for an oversized body because its meaning differs: for JSON it is a
  // manifest that is too large, for a package it is more bytes than the signed size.
  return {error.code == "RESPONSE_TOO_LARGE" ? std::string(too_large) : "UPDATE_DOWNLOAD_FAILED",
          0};
}

// An answer of status 200 to 299 with its body unread, after at most four redirects.
asio::awaitable<Result<base::http::ClientStream>> follow_release_redirects(
    const base::http::Client& client, const StagingOptions& options, base::Url url,
    std::optional<std::uint64_t> body_limit, bool reuse) {
  for (int requests = 0;; ++requests) {
    // The count is tested before the request goes out. Rounds 0 to 4 send five requests; if the
    // fifth answer is a redirect too, round 5 stops here and its URL is never requested.
    if (requests >= kRequestsPerFetch) co_return base::fail("UPDATE_REDIRECT_INVALID");
    // Tested in each round, so the first URL and every redirect target pass the same rule before
    // anything is sent to them.
    if (!passes_redirect_rule(url, options.base_url)) co_return base::fail("UPDATE_URL_REFUSED");
    base::http::ClientRequest request;
    request.url = url.href();
    request.headers.set(bhttp::field::accept, "*/*");
    request.timeout = options.request_timeout;
    request.body_limit = body_limit;
    // JSON fetches pass true and package downloads false, so a package's connection is not kept
    // for later requests.
    request.reuse_connection = reuse;
    // A location with a control byte is no usable location, not a broken answer.
    request.droppable_fields = {"location"};
    auto answer = co_await client.stream(std::move(request));
    if (!answer) co_return base::fail("UPDATE_DOWNLOAD_FAILED");
    const unsigned status = answer->status();
    // The caller reads the body through next(); nothing of it has been consumed here.
    if (status >= 200 && status <= 299) co_return std::move(*answer);
    // The whole range counts as a redirect. A 304 without a Location field therefore ends as
    // UPDATE_REDIRECT_INVALID, not as an unavailable service.
    if (status >= 300 && status <= 399) {
      const auto location = answer->headers().find(bhttp::field::location);
      if (location == answer->headers().end()) co_return base::fail("UPDATE_REDIRECT_INVALID");
      // The view points into the answer's headers and is valid only while this round's answer
      // lives, so it is parsed before the loop goes on.
      const std::string_view value(location->value().data(), location->value().size());
      if (!is_visible_ascii(value)) co_return base::fail("UPDATE_REDIRECT_INVALID");
      // Resolved against the URL just requested, so a relative location works, and after several
      // hops it is relative to the latest one.
      auto next = base::parse_url(value, url);
      if (!next) co_return base::fail("UPDATE_REDIRECT_INVALID");
      url = std::move(*next);
      continue;  // the answer's body is left unread
    }
    if (status == 404) co_return base::fail("UPDATE_RELEASE_UNAVAILABLE");
    co_return base::fail("UPDATE_WEVRA_UNAVAILABLE");
  }
}

// The body's declared length, none when it declares none (or a value that is no number,
// which the client refuses anyway).
std::optional<std::uint64_t> declared_length(const base::http::ClientStream& answer) {
  const auto field = answer.headers().find(bhttp::field::content_length);
  if (field == answer.headers().end()) return std::nullopt;
  const auto text = field->value();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "12a" stops before its end, an empty field fails, and a
  // value beyond 64 bits sets the error. Each of these counts as no declared length.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The state read is that of the coroutine thread awaiting this. When fill() runs beside a progress
// record, that is the state of fill's own branch.
asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Checks the shape first, then the proof with the built-in key, then the version. The signed form
// is returned along with the release because download_package stores it next to the package.
Result<FoundRelease> prove_signed_release(const base::json::JsonValue& value,
                                          std::string_view version, std::string_view target) {
  auto signed_release = base::json::read_json_value<SignedRelease>(value, updater_read_options());
  if (!signed_release) return base::fail("UPDATE_MANIFEST_INVALID");
  const auto key = KORVEL_TRY(checked(load_release_key()));
  auto release = KORVEL_TRY(checked(verify_manifest(*signed_release, key, target)));
  // A correctly signed manifest of another release is still refused: if 1.0.4 was asked for and
  // the answer is a valid manifest of 1.0.3, the proof passes and this comparison stops it.
  if (release.version != version) return base::fail("UPDATE_RELEASE_INVALID");
  return FoundRelease{std::move(*signed_release), std::move(release)};
}

// The steps of the task before the journal learns their outcome.
asio::awaitable<Result<void>> stage_steps(const StagingParts& parts, const std::string& id) {
  const Journal& journal = parts.journal;
  const StagingOptions& options = parts.options;
  auto stored = journal.read_active_transaction();
  if (!stored) co_return std::unexpected(stored.error());
  // Another transaction may have become the active one since the task was started; its record must
  // not be driven by this task.
  if (!*stored || (*stored)->id != id) co_return base::fail("UPDATE_TRANSACTION_UNKNOWN");
  const Transaction transaction = std::move(**stored);

  // Reading the built-in roots takes a while: off the thread that answers the socket.
  auto client =
      co_await base::run_blocking(pool_of(parts), [&] { return build_release_client(options); });
  if (!client) co_return std::unexpected(client.error());
  auto found =
      co_await find_channel_release(**client, options, transaction.channel,
                                    std::string(linux_target), transaction.previous_version);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return base::fail("UPDATE_RELEASE_UNAVAILABLE");
  // The channel is asked again here, some time after the transaction was written. If the
  // transaction names 1.0.4 and the channel now offers 1.0.5, staging ends instead of fetching a
  // version that was not the one chosen.
  if ((*found)->release.version != transaction.version)
    co_return base::fail("UPDATE_OFFER_CHANGED");
  if (auto upgrade = check_release_upgrade((*found)->release, transaction.previous_version,
                                           transaction.channel);
      !upgrade)
    co_return base::fail(upgrade.error());

  // Both versions are listed because the steps below need the cache of each: the installed one for
  // the rollback, the new one for the update.
  const std::string versions[] = {transaction.previous_version, transaction.version};
  const std::string ids[] = {transaction.id};
  // Removing an old package or snapshot can take a while too.
  auto pruned = co_await base::run_blocking(pool_of(parts), [&]() -> Result<void> {
    // A failure on the cache or the snapshots ends the staging; the result for the workers is
    // dropped, so that step cannot stop it.
    KORVEL_TRY(journal.prune_update_cache("cache", versions, false));
    KORVEL_TRY(journal.prune_update_cache("snapshots", ids, false));
    (void)journal.prune_update_cache("workers", ids, true);
    return {};
  });
  if (!pruned) co_return pruned;

  // The rollback package first: without it a failed update could not be undone.
  const auto previous = co_await base::run_blocking(
      pool_of(parts), [&] { return journal.load_cached_release(transaction.previous_version); });
  // Any failure to load the cached release leads to a new download, whatever its code was.
  if (!previous) {
    auto rollback = co_await fetch_signed_release(**client, options, transaction.previous_version,
                                                  std::string(linux_target));
    // Here and after the download, the cause is replaced by one code. A 404 for the old version
    // and a cancel noticed during the rollback download both come out as
    // UPDATE_ROLLBACK_UNAVAILABLE.
    if (!rollback) co_return base::fail("UPDATE_ROLLBACK_UNAVAILABLE");
    if (!co_await download_package(parts, id, std::move(*rollback)))
      co_return base::fail("UPDATE_ROLLBACK_UNAVAILABLE");
  }

  // Read before the next statement moves the release out of found.
  const std::uint64_t size = (*found)->release.size;
  if (auto downloaded = co_await download_package(parts, id, std::move(**found)); !downloaded)
    co_return downloaded;
  // Reached only after download_package succeeded, so the phase cannot become ready while the new
  // package is missing or unproved.
  auto ready = co_await base::run_blocking(
      pool_of(parts), [&] { return journal.mark_transaction_ready(id, size); });
  if (!ready) co_return std::unexpected(ready.error());
  co_return Result<void>{};
}

}  // namespace

Result<std::shared_ptr<base::http::Client>> build_release_client(const StagingOptions& options) {
  base::http::ClientOptions client;
  client.connect_timeout = options.connect_timeout;
  client.trust = base::http::ClientTrust::built_in;
  client.proxies = base::http::proxy_settings_from_environment();
  // Only https requests go out; a proxy for http ones would never be used.
  client.proxies.http_proxy.clear();
  auto made = base::http::Client::create(std::move(client));
  if (!made) return base::fail("UPDATE_HTTP_UNAVAILABLE");
  return std::move(*made);
}

// The fields come from the release itself, not from the channel's listing. The resulting path
// begins with a prefix that passes_redirect_rule accepts.
std::string package_url(const StagingOptions& options, const Release& release) {
  return options.base_url + "/downloads/ai-server/" + release.channel + "/" + release.version +
         "/" + release.target;
}

asio::awaitable<Result<base::json::JsonValue>> fetch_release_json(const base::http::Client& client,
                                                                  const StagingOptions& options,
                                                                  std::string url) {
  auto parsed = base::parse_url(url);
  if (!parsed) co_return base::fail("UPDATE_URL_REFUSED");
  auto answer = co_await follow_release_redirects(client, options, std::move(*parsed),
                                                  kJsonAnswerLimit, true);
  if (!answer) co_return std::unexpected(answer.error());
  std::string bytes;
  for (;;) {
    auto piece = co_await answer->next();
    if (!piece)
      co_return std::unexpected(transfer_failure(piece.error(), "UPDATE_MANIFEST_TOO_LARGE"));
    if (!*piece) break;
    // The bytes held never exceed the limit, so the subtraction cannot wrap. With 65000 bytes
    // held, a piece of 536 still fits and one of 537 is refused.
    if (piece->value().size() > kJsonAnswerLimit - bytes.size())
      co_return base::fail("UPDATE_MANIFEST_TOO_LARGE");
    bytes += **piece;
  }
  auto value = base::json::read_json_bytes<base::json::JsonValue>(bytes, updater_read_options());
  if (!value) co_return base::fail("UPDATE_MANIFEST_INVALID");
  co_return std::move(*value);
}

asio::awaitable<Result<FoundRelease>> fetch_signed_release(const base::http::Client& client,
                                                           const StagingOptions& options,
                                                           std::string version,
                                                           std::string target) {
  // The version becomes part of the URL path, so text that is no release version is refused before
  // the URL is built.
  if (auto parsed = parse_release_version(version); !parsed) co_return base::fail(parsed.error());
  if (!is_supported_target(target)) co_return base::fail("UPDATE_TARGET_INVALID");
  auto value = co_await fetch_release_json(
      client, options,
      options.base_url + "/distribution/ai-server/releases/" + version + "/" + target + ".json");
  if (!value) co_return std::unexpected(value.error());
  co_return prove_signed_release(*value, version, target);
}

asio::awaitable<Result<std::optional<FoundRelease>>> find_channel_release(
    const base::http::Client& client, const StagingOptions& options, std::string channel,
    std::string target, std::string installed_version) {
  if (auto valid = validate_channel(channel); !valid) co_return base::fail(valid.error());
  if (!is_supported_target(target)) co_return base::fail("UPDATE_TARGET_INVALID");
  auto index = co_await fetch_release_json(
      client, options,
      options.base_url + "/downloads/ai-server/" + channel + "/latest.json?target=" + target);
  if (!index) {
    // A 404 for the listing means that the channel offers nothing, which is a normal answer. A 404
    // for the signed manifest further down remains an error.
    if (index.error().code == "UPDATE_RELEASE_UNAVAILABLE") co_return std::optional<FoundRelease>();
    co_return std::unexpected(index.error());
  }
  if (!index->is_object()) co_return base::fail("UPDATE_MANIFEST_INVALID");
  const auto version = index->find("version");
  if (version == index->end() || !version->is_string())
    co_return base::fail("UPDATE_MANIFEST_INVALID");
  const std::string offered = version->get<std::string>();
  const auto offered_version = parse_release_version(offered);
  const auto installed = parse_release_version(installed_version);
  if (!offered_version || !installed) co_return base::fail("UPDATE_VERSION_INVALID");
  // An equal version counts as nothing newer, and so does a lower one: with 1.0.4 installed, an
  // offer of 1.0.4 or 1.0.3 gives none. The comparison comes before the manifest is fetched, which
  // saves that request.
  if (compare_release_versions(*offered_version, *installed) <= 0)
    co_return std::optional<FoundRelease>();
  auto found = co_await fetch_signed_release(client, options, offered, target);
  if (!found) co_return std::unexpected(found.error());

  // The listing must describe the very package the signed manifest names.
  const auto listed = [&]() -> const base::json::JsonValue* {
    const auto downloads = index->find("downloads");
    if (downloads == index->end() || !downloads->is_object()) return nullptr;
    const auto entry = downloads->find(target);
    if (entry == downloads->end() || !entry->is_object()) return nullptr;
    return &*entry;
  }();
  bool matches = false;
  if (listed != nullptr) {
    const auto signature = listed->find("signature");
    const auto size = listed->find("size");
    // The types are tested before the values are read, since get_ref on anything but a string
    // would throw. A size written as a string, a negative number or a fraction counts as a
    // mismatch.
    matches = signature != listed->end() && signature->is_string() &&
              signature->get_ref<const std::string&>() == found->release.signature &&
              size != listed->end() && size->is_number_unsigned() &&
              size->get<std::uint64_t>() == found->release.size;
  }
  if (!matches) co_return base::fail("UPDATE_CATALOG_MISMATCH");
  co_return std::optional<FoundRelease>(std::move(*found));
}

asio::awaitable<Result<void>> download_package(const StagingParts& parts,
                                               std::string transaction_id, FoundRelease found) {
  const Journal& journal = parts.journal;
  const Release& release = found.release;
  const auto folder_path = journal.cache_folder(release.version);
  if (auto made = ensure_private_directory(folder_path); !made) co_return made;
  // This descriptor is kept open for the whole download; leftover temporaries are removed and the
  // new one is created through it.
  const auto folder = platform::open_directory_safely(folder_path);
  if (!folder) co_return base::fail("UPDATE_STORAGE_UNSAFE");

  // A version cached and proving again is not downloaded a second time.
  const auto cached = co_await base::run_blocking(
      pool_of(parts), [&] { return journal.load_cached_release(release.version); });
  // No progress is recorded on this path; stage_steps passes the full size to
  // mark_transaction_ready itself.
  if (cached) co_return Result<void>{};

  // What a killed broker left here: only one download runs, and it is this one.
  (void)platform::remove_atomic_write_temporaries(folder->fd.get());

  auto client = co_await base::run_blocking(pool_of(parts),
                                            [&] { return build_release_client(parts.options); });
  if (!client) co_return std::unexpected(client.error());
  auto url = base::parse_url(package_url(parts.options, release));
  if (!url) co_return base::fail("UPDATE_URL_REFUSED");
  // The signed size is the body limit, so the client can stop an answer that is longer than the
  // manifest allows.
  auto answer = co_await follow_release_redirects(**client, parts.options, std::move(*url),
                                                  release.size, false);
  if (!answer) co_return std::unexpected(answer.error());
  // A wrong declared length is refused before a file is created. A missing one is accepted,
  // because fill() counts the bytes as they arrive.
  if (const auto length = declared_length(*answer); length && *length != release.size)
    co_return base::fail("UPDATE_PACKAGE_INTEGRITY");

  auto temporary = platform::create_temporary_file(folder->fd.get());
  if (!temporary) co_return base::fail("UPDATE_STORAGE_UNAVAILABLE");
  // Counts the bytes written to the file; those in chunk are gathered but not yet written. The two
  // together never exceed release.size.
  std::uint64_t received = 0;
  std::string chunk;
  chunk.reserve(parts.options.chunk_bytes);
  // Gathers the body's next chunk; true at the body's end.
  const auto fill = [&]() -> asio::awaitable<Result<bool>> {
    // The size is tested between pieces, so a chunk may end up larger than chunk_bytes. With the
    // default of 1048576 and 1040000 bytes held, a piece of 16384 is still added whole and gives
    // 1056384.
    while (chunk.size() < parts.options.chunk_bytes) {
      auto piece = co_await answer->next();
      if (co_await cancelled()) co_return base::fail("UPDATE_CANCELLED");
      if (!piece)
        co_return std::unexpected(transfer_failure(piece.error(), "UPDATE_PACKAGE_INTEGRITY"));
      // The chunk may still hold bytes at this point; the loop below writes them before it acts on
      // the end.
      if (!*piece) co_return true;
      // Compares against what is still missing, which cannot wrap because each accepted piece
      // fitted. For a size of 3000000 with 2097152 written and 900000 gathered, 2848 bytes remain
      // and a piece of 2849 is refused.
      if ((*piece)->size() > release.size - received - chunk.size())
        co_return base::fail("UPDATE_PACKAGE_INTEGRITY");
      chunk += **piece;
    }
    co_return false;
  };
  // The byte count is passed by value; the journal, id and release are references into this
  // coroutine's frame, so each record has to be awaited before the function returns.
  const auto record = [&, pool = &pool_of(parts)](std::uint64_t bytes) {
    return base::run_blocking(*pool, [&journal, &transaction_id, &release, bytes] {
      return journal.record_download_progress(transaction_id, bytes, release);
    });
  };
  // The first chunk is gathered alone, since there is nothing yet to record beside it.
  auto filled = co_await fill();
  for (;;) {
    if (!filled) co_return std::unexpected(filled.error());
    // Happens for an empty body and for one that ended exactly with the previous chunk. In the
    // second case those bytes are already written and recorded, so nothing is left to do.
    if (chunk.empty()) break;
    // Written at once (the page cache takes it); then its progress record, with its two
    // flushes, runs on the pool while the next chunk arrives, so the disk's latency does not
    // hold the transfer back. A cancel shows at that record, one chunk later at most.
    if (!platform::write_all(temporary->fd(), chunk))
      co_return base::fail("UPDATE_STORAGE_UNAVAILABLE");
    // The count is raised and the chunk emptied before fill() runs again. Otherwise fill() would
    // append to bytes already written and count them twice against release.size.
    received += chunk.size();
    chunk.clear();
    // The body has ended, so the last record runs without another fill().
    if (*filled) {
      if (auto recorded = co_await record(received); !recorded)
        co_return std::unexpected(recorded.error());
      break;
    }
    // The two may overlap because record() has its count already and fill() changes only chunk and
    // the stream. Both are waited for: an error returned as a Result is no exception, so a failed
    // record does not cut the fill short. If both fail, the record's code is the one reported.
    auto [recorded, next] = co_await (record(received) && fill());
    if (!recorded) co_return std::unexpected(recorded.error());
    filled = std::move(next);
  }
  // The connection goes with the stream, before the file is read again.
  { const base::http::ClientStream done = std::move(*answer); }

  // Flushed, proved, then put in place; the proof reads the whole file.
  const auto temporary_path = folder_path / temporary->name();
  auto proved = co_await base::run_blocking(pool_of(parts), [&]() -> Result<void> {
    // Flushed before the rename, so that after a power loss package.deb does not name data that
    // never reached the disk.
    if (platform::retry_interrupted([&] { return ::fsync(temporary->fd()); }) != 0)
      return base::fail("UPDATE_STORAGE_UNAVAILABLE");
    const auto key = KORVEL_TRY(checked(load_release_key()));
    KORVEL_TRY(checked(verify_package(temporary_path, release, key)));
    // The final name is given only after the proof. release.json follows it, so a failure to write
    // that file is reported although package.deb is already in place.
    if (!temporary->rename_to("package.deb")) return base::fail("UPDATE_STORAGE_UNAVAILABLE");
    return write_cached_release(folder_path / "release.json", found.signed_release);
  });
  co_return proved;
}

// Both parameters are taken by value because the coroutine may outlive its caller's variables;
// stage_steps only refers to the copies held in this frame.
asio::awaitable<void> stage_release(StagingParts parts, std::string transaction_id) {
  Result<void> outcome;
  try {
    outcome = co_await stage_steps(parts, transaction_id);
  } catch (const std::exception&) {
    // The outcome is stored rather than recorded here, since co_await is not allowed inside a
    // catch block and the cancel test has to come first.
    outcome = base::fail("UPDATE_DOWNLOAD_FAILED");
  }
  // An aborted task records nothing more.
  if (co_await cancelled()) co_return;
  // Success needs no record, as stage_steps has already marked the transaction ready. A failure to
  // store the code is dropped because this task has no caller to return it to.
  if (!outcome) (void)parts.journal.mark_stage_failed(transaction_id, outcome.error().code);
}

}  // namespace korvel::updater
