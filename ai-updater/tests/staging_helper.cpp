// A process of the updater's journal and staging for the tests that kill one, and for the
// staging benchmark:
//
//   staging_helper stage STATE_DIR BASE_URL ID [CHUNK_BYTES]
//       stages the journal's transaction ID from the release service at BASE_URL, then prints
//       the journal's record and, on a second line, "lag_ms=" and the longest delay of a 5 ms
//       timer on the same thread (what a control request would have waited), and exits 0
//       (the outcome is the record's phase);
//   staging_helper progress STATE_DIR ID
//       records download progress for ID again and again, writing one "." on standard
//       output after each record, until it is killed.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/journal.hpp"
#include "service/staging.hpp"

namespace {

using namespace korvel::updater;

int stage(const std::string& state, const std::string& base_url, const std::string& id,
          std::size_t chunk_bytes) {
  StagingParts parts{Journal(state), {}, nullptr};
  parts.options.base_url = base_url;
  if (chunk_bytes != 0) parts.options.chunk_bytes = chunk_bytes;
  boost::asio::io_context runtime(1);
  bool done = false;
  std::chrono::steady_clock::duration lag{};
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        co_await stage_release(parts, id);
        done = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(runtime);
        while (!done) {
          const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
          timer.expires_at(due);
          co_await timer.async_wait(boost::asio::use_awaitable);
          lag = std::max(lag, std::chrono::steady_clock::now() - due);
        }
      },
      boost::asio::detached);
  runtime.run();
  const auto stored = parts.journal.read_active_transaction();
  if (!stored || !*stored) return 2;
  std::printf("%s\nlag_ms=%.1f\n", serialize_transaction(**stored).c_str(),
              std::chrono::duration<double, std::milli>(lag).count());
  return 0;
}

int progress(const std::string& state, const std::string& id) {
  const Journal journal(state);
  Release release;
  release.size = UINT64_MAX;
  for (std::uint64_t bytes = 1;; ++bytes) {
    if (!journal.record_download_progress(id, bytes, release)) return 2;
    if (::write(STDOUT_FILENO, ".", 1) != 1) return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "stage" && (argc == 5 || argc == 6))
    return stage(argv[2], argv[3], argv[4], argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0);
  if (mode == "progress" && argc == 4) return progress(argv[2], argv[3]);
  std::fputs("usage: staging_helper stage STATE BASE_URL ID [CHUNK] | progress STATE ID\n", stderr);
  return 64;
}
