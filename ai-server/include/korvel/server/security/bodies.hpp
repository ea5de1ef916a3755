// The request bodies of the administrator credential and client-key routes: `Login`
// (POST /api/v1/security/login), `NewClient` (POST /api/v1/clients) and `Password`
// (PUT /api/v1/security/password). All three are closed; the reader takes any texts and the
// routes check them. `Login` and `Password` carry a password: there is deliberately no
// function that prints them. Routes read them with `read_json_bytes<T>`. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::server::security {

struct Login {
  std::string username;
  std::string password;

  friend bool operator==(const Login&, const Login&) = default;
};

struct NewClient {
  std::string name;
  std::vector<std::string> scopes;

  friend bool operator==(const NewClient&, const NewClient&) = default;
};

struct Password {
  std::uint64_t revision = 0;
  bool enabled = false;
  std::optional<std::string> username;
  std::optional<std::string> password;

  friend bool operator==(const Password&, const Password&) = default;
};

}  // namespace korvel::server::security

template <>
struct korvel::base::json::Record<korvel::server::security::Login> {
  using L = korvel::server::security::Login;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("username", &L::username), required("password", &L::password));
};

template <>
struct korvel::base::json::Record<korvel::server::security::NewClient> {
  using N = korvel::server::security::NewClient;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("name", &N::name), required("scopes", &N::scopes));
};

template <>
struct korvel::base::json::Record<korvel::server::security::Password> {
  using P = korvel::server::security::Password;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("revision", &P::revision), required("enabled", &P::enabled),
                      optional("username", &P::username), optional("password", &P::password));
};
