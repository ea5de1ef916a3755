// Ed25519 signatures made with a private key read from a PEM file: how the fixture signs
// its manifests with the test build's key. Pure apart from reading the file; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::standins::wevra {

// The 64-byte signature of `message`, as standard base64 (88 characters), or
// Error{"SIGNING_KEY_UNREADABLE"} / Error{"SIGNING_FAILED"}.
base::Result<std::string> sign_ed25519_base64(const std::filesystem::path& private_key_pem,
                                              std::string_view message);

}  // namespace korvel::standins::wevra
