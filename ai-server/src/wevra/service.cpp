#include "korvel/server/wevra/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "korvel/base/unique_fd.hpp"

namespace korvel::server::wevra {
namespace {

constexpr std::size_t credential_limit = 4096;

}  // namespace

std::optional<std::string> read_credential_file(const std::filesystem::path& file) {
  // A link could point the server at any file it can read; the credential file is the
  // operator's own, so a link is refused rather than followed.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      facts.st_size > static_cast<off_t>(credential_limit + 2))
    return std::nullopt;
  std::string bytes(credential_limit + 3, '\0');
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), bytes.data() + length, bytes.size() - length);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
    if (length == bytes.size()) return std::nullopt;
  }
  bytes.resize(length);
  if (bytes.ends_with("\r\n"))
    bytes.resize(bytes.size() - 2);
  else if (bytes.ends_with('\n'))
    bytes.pop_back();
  if (bytes.empty() || bytes.size() > credential_limit) return std::nullopt;
  // A header value of visible characters only: no space, no control, nothing beyond ASCII.
  for (const unsigned char c : bytes)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  return bytes;
}

std::filesystem::path credential_file(const char* credentials_directory) {
  if (credentials_directory != nullptr && *credentials_directory != '\0')
    return std::filesystem::path(credentials_directory) / "wevra-credential";
  return std::filesystem::path(std::string(built_in_credential_file()));
}

Service make_service(std::shared_ptr<base::http::Client> client, std::string_view base_url,
                     std::optional<std::string> credential) {
  Service service;
  service.client = std::move(client);
  if (auto url = base::parse_url(base_url);
      url && url->scheme == "https" && url->host && !url->host->empty() && !url->port &&
      url->username.empty() && url->password.empty() && !url->query && !url->fragment &&
      (url->path.empty() || url->path == "/"))
    service.base = std::move(*url);
  service.credential = std::move(credential);
  return service;
}

Service service_from_environment(std::shared_ptr<base::http::Client> client) {
  return make_service(std::move(client), built_in_base_url(),
                      read_credential_file(credential_file(std::getenv("CREDENTIALS_DIRECTORY"))));
}

}  // namespace korvel::server::wevra
