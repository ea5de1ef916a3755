// Runs one DNS provider operation of the server against a provider (the end-to-end tests
// use the stand-in) and prints its outcome as one JSON line: {"ok":true}, for `call` with
// "value" (the answer, or the text "absent"), or {"error":CODE,"status":N}.
//
//   dns_provider_driver --data-dir DIR [--cloudflare URL] [--ovh URL] [--ca PEM]
//                       [--limit-ms N] [--time-limit-ms N] COMMAND ARGS...
//     publish CONFIG NAME VALUE   publish_dns_txt_record
//     cleanup                     cleanup_pending_dns_records
//     call CONFIG METHOD PATH [BODY]
//                                 dns_provider_call (METHOD GET, POST or DELETE)
// The base addresses default to the build's own; PEM is trusted besides the system's
// store. CONFIG is a `DnsConfig` as JSON, BODY any JSON value. Exit status 0 once an outcome is
// printed, 2 for a wrong command line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/tls/dns_providers.hpp"

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using namespace korvel;
namespace tls = korvel::server::tls;
using base::json::JsonValue;

namespace {

int usage() {
  std::cerr
      << "usage: dns_provider_driver --data-dir DIR [--cloudflare URL] [--ovh URL] [--ca PEM] "
         "[--limit-ms N] [--time-limit-ms N] publish|cleanup|call ...\n";
  return 2;
}

void print_error(const base::Error& error) {
  JsonValue line = base::json::object_from_entries(
      {{"error", error.code}, {"status", static_cast<std::uint64_t>(error.status)}});
  std::cout << base::json::write_json_compact(line) << '\n';
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.run();
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  int at = 1;
  for (; at + 1 < argc && std::string_view(argv[at]).starts_with("--"); at += 2)
    options[std::string(argv[at] + 2)] = argv[at + 1];
  const std::vector<std::string> rest(argv + at, argv + argc);
  if (rest.empty() || !options.contains("data-dir")) return usage();

  base::http::ClientOptions client_options;
  if (options.contains("ca")) {
    std::ifstream in(options["ca"]);
    std::stringstream pem;
    pem << in.rdbuf();
    client_options.extra_ca_pem = pem.str();
  }
  auto client = base::http::Client::create(client_options);
  if (!client) {
    print_error(client.error());
    return 0;
  }
  tls::DnsProviders providers = tls::built_in_dns_providers(*client);
  if (options.contains("cloudflare")) providers.cloudflare_base_url = options["cloudflare"];
  if (options.contains("ovh")) providers.ovh_base_url = options["ovh"];
  if (options.contains("limit-ms"))
    providers.request_limit = std::chrono::milliseconds(std::stoull(options["limit-ms"]));
  if (options.contains("time-limit-ms"))
    providers.time_request_limit = std::chrono::milliseconds(std::stoull(options["time-limit-ms"]));
  const std::filesystem::path data_directory = options["data-dir"];

  auto config_of = [](const std::string& text) {
    auto config = base::json::read_json_bytes<tls::DnsConfig>(text);
    if (!config) {
      std::cerr << "dns_provider_driver: CONFIG is not a DnsConfig\n";
      std::exit(2);
    }
    return *config;
  };

  asio::io_context io;
  const std::string& command = rest[0];
  if (command == "publish" && rest.size() == 4) {
    const tls::DnsConfig config = config_of(rest[1]);
    auto outcome =
        run(io, tls::publish_dns_txt_record(providers, data_directory, config, rest[2], rest[3]));
    if (!outcome)
      print_error(outcome.error());
    else
      std::cout << "{\"ok\":true}\n";
    return 0;
  }
  if (command == "cleanup" && rest.size() == 1) {
    auto outcome = run(io, tls::cleanup_pending_dns_records(providers, data_directory));
    if (!outcome)
      print_error(outcome.error());
    else
      std::cout << "{\"ok\":true}\n";
    return 0;
  }
  if (command == "call" && (rest.size() == 4 || rest.size() == 5)) {
    const tls::DnsConfig config = config_of(rest[1]);
    const beast_http::verb method = beast_http::string_to_verb(rest[2]);
    if (method == beast_http::verb::unknown) return usage();
    std::optional<JsonValue> body;
    if (rest.size() == 5) {
      auto value = base::json::read_json_bytes<JsonValue>(rest[4]);
      if (!value) return usage();
      body = std::move(*value);
    }
    auto outcome =
        run(io, tls::dns_provider_call(providers, config, method, rest[3], std::move(body)));
    if (!outcome) {
      print_error(outcome.error());
      return 0;
    }
    JsonValue line = base::json::object_from_entries(
        {{"ok", true}, {"value", *outcome ? **outcome : JsonValue("absent")}});
    std::cout << base::json::write_json_compact(line) << '\n';
    return 0;
  }
  return usage();
}
