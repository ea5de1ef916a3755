// The component download on its own, for bench/download_bench.mjs: one download of a URL
// into a partial file, reported to an operation of a throwaway registry, with the shipped
// limits. Prints one JSON line: {"offset": N, "seconds": S} or {"code": C, "status": N,
// "seconds": S}. Trusts what OpenSSL's default paths name (SSL_CERT_FILE).
//
//   download-probe URL PART_PATH EXPECTED_BYTES [package|artifact]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/server/installation/download.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvel;

int usage() {
  std::fputs("usage: download-probe URL PART_PATH EXPECTED_BYTES [package|artifact]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) return usage();
  const auto url = base::parse_url(argv[1]);
  if (!url) return usage();
  const std::uint64_t expected = std::strtoull(argv[3], nullptr, 10);
  const auto variant = argc == 5 && std::string(argv[4]) == "artifact"
                           ? server::installation::DownloadVariant::artifact
                           : server::installation::DownloadVariant::package;
  auto client = base::http::Client::create();
  if (!client) return usage();

  const auto& clock = base::SystemClock::instance();
  const std::filesystem::path records_folder = std::filesystem::path(argv[2]).parent_path();
  server::core_state::CoreLock records(records_folder, clock, {});
  {
    server::core_state::Operation operation;
    operation.id = "bench";
    operation.kind = server::core_state::OperationKind::install;
    operation.status = server::core_state::OperationStatus::running;
    operation.total = expected;
    records.lock()->operations.insert_or_assign(operation.id, operation);
  }
  base::CancellationSource shutdown;
  server::core_state::OperationSink sink(records, "bench");
  const server::installation::DownloadHandles handles{
      .client = **client, .operation = sink, .shutdown = shutdown.token(), .clock = clock};

  asio::io_context io;
  const auto started = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(
      io,
      server::installation::download_component_file(
          handles,
          {.url = *url, .part_path = argv[2], .expected = expected, .base = 0, .variant = variant}),
      asio::use_future);
  io.run();
  const auto result = done.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result)
    std::printf("{\"offset\": %llu, \"seconds\": %.3f}\n", static_cast<unsigned long long>(*result),
                seconds);
  else
    std::printf("{\"code\": \"%s\", \"status\": %u, \"seconds\": %.3f}\n",
                result.error().code.c_str(), static_cast<unsigned>(result.error().status), seconds);
  return result ? 0 : 1;
}
