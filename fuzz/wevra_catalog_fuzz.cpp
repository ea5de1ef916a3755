// Fuzz target over the catalog client's pure steps. The input is split at its first newline:
// the first line is checked as a service URL and joined as identifier parts (split at
// spaces); the rest is read as a listing body, and each listed item as an engine entry (with
// a fixed build manifest) and a model entry (with fixed documents). Beyond "no crash": an
// accepted URL stays on the service host and inside its paths, an accepted identifier keeps
// the identifier rule, and every offer built passes the offer rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/wevra/client.hpp"
#include "korvel/server/wevra/offers.hpp"

namespace wevra = korvel::server::wevra;
using korvel::base::json::JsonValue;

namespace {

const wevra::Service& service() {
  static const wevra::Service s = wevra::make_service(nullptr, "https://wevra.test", "secret");
  return s;
}

JsonValue fixed(std::string_view text) {
  return korvel::base::json::read_json_bytes<JsonValue>(text).value();
}

const JsonValue& engine_manifest() {
  static const JsonValue m = fixed(R"({"schemaVersion":"1.1.0",
    "identity":{"id":"llama","version":"1.0.0","platform":"linux","architecture":"x86_64"},
    "qualification":{"status":"qualified","report":"notices/qualification.json"},
    "archive":{"path":"engine.zip","sha256":"4444444444444444444444444444444444444444444444444444444444444444","sizeBytes":5000},
    "recipeSha256":"7777777777777777777777777777777777777777777777777777777777777777",
    "upstream":{"tag":"b1","version":"b1","commit":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","buildNumber":1},
    "builtAt":"2026-01-01T00:00:00Z",
    "artifacts":[{"path":"runtime/llama-server","mode":493,"sizeBytes":300,"sha256":"5555555555555555555555555555555555555555555555555555555555555555"}]})");
  return m;
}

const wevra::ModelDocuments& model_documents() {
  static const wevra::ModelDocuments d = [] {
    wevra::ModelDocuments documents;
    documents.manifest = fixed(R"({"llm":{"id":"m","license":"MIT","contextLength":8192}})");
    const std::string digest(64, 'a');
    documents.listed = {{"model/w.gguf", 10, digest, std::nullopt},
                        {"qualification.json", 10, digest, std::nullopt}};
    documents.folder_url = "https://wevra.test/local-ai/models/m/1/";
    documents.qualification = fixed(R"({"memory":{},"capabilities":{"contextLength":8192}})");
    return documents;
  }();
  return d;
}

void check_offer(const korvel::base::Result<korvel::server::catalog::Offer>& offer) {
  if (offer && !korvel::server::catalog::validate_offer(*offer)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  const std::string_view line = text.substr(0, newline);

  if (const auto url = wevra::check_service_url(line, service())) {
    if (url->host != "wevra.test" || url->scheme != "https" || url->fragment ||
        !url->username.empty() || url->port_or_default() != 443)
      std::abort();
    const std::string href = url->href();
    if (!href.starts_with("https://wevra.test/")) std::abort();
  }

  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= line.size() && parts.size() < 16;) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    parts.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (const auto id = wevra::catalog_identifier(parts))
    if (id->empty() || id->size() > 128 || *id == "." || *id == ".." ||
        id->find_first_of(" /\\") != std::string::npos)
      std::abort();

  if (newline == std::string_view::npos) return 0;
  const auto items = wevra::parse_listing(text.substr(newline + 1));
  if (!items) return 0;
  if (items->size() > 100) std::abort();
  const std::vector<std::string> engines{"llama-1.0.0-linux-x86_64"};
  for (const JsonValue& item : *items) {
    (void)wevra::is_qualified_engine_entry(item);
    (void)wevra::is_available_model_entry(item);
    check_offer(wevra::engine_offer(service(), item, engine_manifest()));
    check_offer(wevra::model_offer(item, model_documents(), engines));
  }
  return 0;
}
