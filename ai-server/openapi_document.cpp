// Writes the OpenAPI document to the file named by its one argument; the build embeds that
// file into the server.
#include <cstdio>
#include <span>
#include <string>

#include "korvel/server/console/openapi_document.hpp"
#include "korvel/server/startup/openapi_document.hpp"

// This program is linked before there is a document to serve.
std::span<const korvel::base::EmbeddedFile> korvel::server::console::openapi_files() {
  return {};
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: korvel-ai-server-openapi FILE\n", stderr);
    return 2;
  }
  const std::string text = korvel::server::startup::openapi_document_text();
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
