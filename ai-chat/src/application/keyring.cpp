/*
 * Keeps server keys in the desktop's Secret Service through libsecret. Storing, reading and
 * removing all name an entry by the same service and account pair, so what one writes the others
 * find. Failures of a read or a store come down to a single error code, and a removal reports
 * nothing.
 */
#include "korvel/chat/application/keyring.hpp"

#include <libsecret/secret.h>

namespace korvel::chat::application {

namespace {

Error vault_unavailable() {
  return Error{"VAULT_UNAVAILABLE", 0};
}

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::string service)
      : service_(std::move(service)), schema_name_(service_ + ".ServerKey") {
    // Two attributes and nothing else, and the schema's name not matched, so that
    // `secret-tool lookup service ID account ID` and other programs find the entry.
    schema_.name = schema_name_.c_str();
    schema_.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema_.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name marks the end of the attribute list.
    schema_.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  // `schema_.name` points into this object's own `schema_name_`, so a copy would carry a pointer
  // into the original.
  SecretServiceKeyring(const SecretServiceKeyring&) = delete;
  SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;

  Result<std::string> read(std::string_view account) override {
    // A string_view need not end in a null byte, which the C functions require.
    const std::string name(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&schema_, nullptr, &error, "service",
                                                service_.c_str(), "account", name.c_str(), nullptr);
    if (error) g_error_free(error);
    // libsecret gives null both for a missing entry and for a failed lookup; callers see the same
    // error for either.
    if (!secret) return std::unexpected(vault_unavailable());
    std::string value(secret);
    // Has to be libsecret's own function, which wipes the secret's memory before freeing it.
    secret_password_free(secret);
    return value;
  }

  Result<void> store(std::string_view account, std::string_view secret) override {
    const std::string name(account);
    const std::string text(secret);
    const std::string label = "Korvel AI server key (" + name + ")";
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        &schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
        "service", service_.c_str(), "account", name.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!stored) return std::unexpected(vault_unavailable());
    return {};
  }

  // Callers may ask for an account that was never stored, as save_connection does for keys that
  // are not remembered.
  void remove(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    secret_password_clear_sync(&schema_, nullptr, &error, "service", service_.c_str(), "account",
                               name.c_str(), nullptr);
    if (error) g_error_free(error);
  }

 private:
  // Must stay declared before `schema_name_`, which is built from it: members are initialised in
  // the order of declaration.
  std::string service_;
  std::string schema_name_;
  SecretSchema schema_{};
};

}  // namespace

std::shared_ptr<Keyring> secret_service_keyring(std::string service) {
  return std::make_shared<SecretServiceKeyring>(std::move(service));
}

}  // namespace korvel::chat::application
