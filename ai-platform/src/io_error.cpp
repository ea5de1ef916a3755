#include "korvel/platform/io_error.hpp"

#include <cstring>

namespace korvel::platform {

std::string IoError::message() const {
  switch (kind) {
    case IoErrorKind::os: {
      char buffer[128];
      // GNU strerror_r returns the text, which may or may not live in `buffer`.
      return ::strerror_r(number, buffer, sizeof buffer);
    }
    case IoErrorKind::invalid_input:
      return text.empty() ? std::string("invalid input") : std::string(text);
    case IoErrorKind::write_zero:
      return "failed to write whole buffer";
    case IoErrorKind::other:
      return std::string(text);
  }
  return {};
}

}  // namespace korvel::platform
