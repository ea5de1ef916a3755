// The maker's catalog service as this server knows it: its base address and the credential
// the server sends with authenticated requests, and the shared outbound client that reaches
// it. Both settings come from the build (the address) and from a root-owned file read once
// at start (the credential); nothing at run time can change them. The credential is a
// secret: it goes only into the "X-Server-AI" header of requests to the base address, never
// into an answer, a log line, an error text or a record.
//
// A `Service` is built once at start-up and then only read; any thread may use it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/http/client.hpp"
#include "korvel/base/url.hpp"

namespace korvel::server::wevra {

// The build's settings (generated source).
std::string_view built_in_base_url();
std::string_view built_in_credential_file();

// The credential held in `file`: its bytes with one final line end ("\n" or "\r\n") dropped.
// None when the file is missing, is not a regular file, is a symbolic link, is longer than
// 4096 bytes, or holds nothing or anything but visible ASCII characters.
std::optional<std::string> read_credential_file(const std::filesystem::path& file);

// Where the credential is read from: "wevra-credential" in the service manager's
// credentials folder when it names one (`credentials_directory`, from $CREDENTIALS_DIRECTORY),
// else the build's file.
std::filesystem::path credential_file(const char* credentials_directory);

struct Service {
  std::shared_ptr<base::http::Client> client;
  // None when the build names no address (or one that does not parse): nothing is contacted.
  std::optional<base::Url> base;
  std::optional<std::string> credential;
};

// The service of the build's address and the credential from the process environment.
Service service_from_environment(std::shared_ptr<base::http::Client> client);

// The service of a given address text ("https://host", no path or trailing slash).
Service make_service(std::shared_ptr<base::http::Client> client, std::string_view base_url,
                     std::optional<std::string> credential);

}  // namespace korvel::server::wevra
