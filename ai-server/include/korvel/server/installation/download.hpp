// The resumable download of one component file from the catalog service into its partial
// file in a downloads folder: the partial file is also the download cache, so a file that
// already has the expected size is taken as it is, a shorter one is continued with
// "Range: bytes=N-", and a complete one is left flushed to disk. Nothing here deletes a
// completed file or retries a failed request; the next installation attempt resumes.
//
// The partial file is opened once, without following a symbolic link, from the opened
// downloads folder; what is inspected is the file that is written. Each chunk of the body is
// reported to the operation's sink ("downloading", base + bytes held) and written whole
// before the next is awaited; a cancelled operation ends the download at the next chunk,
// and that chunk is not written. A server stop ends it at once, also while it waits for the
// answer or for a chunk, with every chunk received before the stop written.
//
// Codes (status in brackets):
//   "INVALID_PATH" (400)            the partial file is a symbolic link; for an artifact, also
//                                   any other entry that is not a regular file
//   "DOWNLOAD_FAILED" (503)         no answer (connection, time-out), a status outside
//                                   200..299, a failure while reading the body (the whole-
//                                   request limit included)
//   "INVALID_DOWNLOAD_RANGE" (503 package, 400 artifact)
//                                   a resumed request not answered 200, nor 206 with exactly
//                                   "bytes {offset}-{expected-1}/{expected}"
//   "DOWNLOAD_TIMEOUT" (503)        no chunk and no end within the idle limit of a wait
//   "DOWNLOAD_TOO_LARGE" (400)      package: more bytes than expected
//   "INTEGRITY_FAILED" (400)        artifact: more bytes than expected
//   "SERVER_STOPPING" (503)         the shutdown token was cancelled before or during the
//                                   download
//   the progress report's own       "OPERATION_CANCELLED" (409), "UNKNOWN_OPERATION" (400)
//   the storage errors              removing, opening, writing or flushing the partial file
//
// Threads: a coroutine on the caller's executor (the task runtime); its file work goes to
// the blocking pool. The caller holds the installation lock, so no two downloads write one
// partial file; the handles are shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/url.hpp"
#include "korvel/server/core_state/operation_sink.hpp"

namespace korvel::server::installation {

// The two uses differ in a handful of checks and codes (see above): an offer's package, or
// one file of an offer distributed file by file.
enum class DownloadVariant { package, artifact };

struct DownloadDurations {
  // The whole request: connecting, the answer's head and the whole body.
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(7200);
  // Each wait for a chunk, from the start of that wait.
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(30);
};

// What a download needs of the application state.
struct DownloadHandles {
  // The shared outbound client.
  const base::http::Client& client;
  // The installation's operation, told the progress of each chunk.
  core_state::OperationSink& operation;
  base::CancellationToken shutdown;
  // The idle limit is measured on it.
  const base::Clock& clock;
  DownloadDurations durations = {};
};

// One file to download: `url` as check_service_url returned it; `part_path` the partial file,
// a name in the downloads folder; `expected` the complete file's size; `base` the bytes of
// the offer counted before this file.
struct DownloadRequest {
  base::Url url;
  std::filesystem::path part_path;
  std::uint64_t expected = 0;
  std::uint64_t base = 0;
  DownloadVariant variant = DownloadVariant::package;
};

// Brings the partial file to its end and gives the bytes it holds: `expected` unless the
// body ended short (the caller's verification catches that).
boost::asio::awaitable<base::Result<std::uint64_t>> download_component_file(
    const DownloadHandles& handles, DownloadRequest request);

}  // namespace korvel::server::installation
