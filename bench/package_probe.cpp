// The installation of a downloaded component package on its own, for bench/install_bench.mjs.
//
//   package-probe offer WEIGHTS SHA256 prints {"offer": …, "identity": "…"}: a model offer whose
//                                      one artifact "model.bin" is WEIGHTS, and the text its
//                                      package's package.json must hold
//   package-probe install PACKAGE OFFER_JSON DESTINATION
//                                      verifies PACKAGE against the offer, unpacks it into a
//                                      staging folder beside DESTINATION and renames that to
//                                      DESTINATION, as an installation does; prints
//                                      {"seconds": S} or {"code": C}
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "korvel/base/json.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/installation/package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

int usage() {
  std::fputs("usage: package-probe offer WEIGHTS SHA256 | install PACKAGE OFFER_JSON DESTINATION\n",
             stderr);
  return 2;
}

int fail(const base::Error& error) {
  std::printf("{\"code\": \"%s\"}\n", error.code.c_str());
  return 1;
}

int print_offer(const fs::path& weights, const std::string& digest) {
  server::catalog::Offer offer;
  offer.id = "bench-model";
  offer.kind = server::catalog::OfferKind::model;
  offer.name = "Bench model";
  offer.version = "1.0.0";
  offer.download_url = "https://wevra.test/bench/model.zip";
  offer.download_bytes = 0;
  offer.sha256 = std::string(64, '0');
  offer.artifacts.push_back({"model.bin", fs::file_size(weights), digest, 0644});
  offer.weights = "model.bin";
  offer.compatible_engines = {"engine-cpu"};
  offer.context = 8192;
  offer.license = "MIT";
  base::json::JsonValue answer = base::json::JsonValue::object();
  answer["offer"] = server::catalog::offer_to_value(offer);
  answer["identity"] = base::json::write_json_compact(
      server::installation::package_identity_value(offer));
  std::printf("%s\n", base::json::write_json_compact(answer).c_str());
  return 0;
}

int install(const fs::path& package, const fs::path& offer_file, const fs::path& destination) {
  std::ifstream in(offer_file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto offer = server::catalog::parse_offer_json(bytes);
  if (!offer) return usage();
  const auto started = std::chrono::steady_clock::now();
  if (auto verified = server::installation::verify_signature(package, *offer); !verified)
    return fail(verified.error());
  const fs::path staging = destination.string() + ".staging";
  if (auto unpacked = server::installation::extract_package(package, staging, *offer); !unpacked)
    return fail(unpacked.error());
  if (auto renamed = platform::rename_no_replace(staging, destination); !renamed)
    return fail(base::Error{"STORAGE_UNAVAILABLE", 500});
  if (auto synced = platform::sync_directory(destination.parent_path()); !synced)
    return fail(base::Error{"STORAGE_UNAVAILABLE", 500});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("{\"seconds\": %.3f}\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "offer" && argc == 4) return print_offer(argv[2], argv[3]);
  if (verb == "install" && argc == 5) return install(argv[2], argv[3], argv[4]);
  return usage();
}
