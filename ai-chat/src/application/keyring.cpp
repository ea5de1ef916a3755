#include "korvel/chat/application/keyring.hpp"

#include <libsecret/secret.h>

namespace korvel::chat::application {

namespace {

// Two attributes and nothing else, not even the schema name, so that `secret-tool lookup
// service ID account ID` and other programs find the entry.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {"ai.korvel.Chat.ServerKey",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

Error vault_unavailable() {
  return Error{"VAULT_UNAVAILABLE", 0};
}

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::string service) : service_(std::move(service)) {}

  Result<std::string> read(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service",
                                                service_.c_str(), "account", name.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!secret) return std::unexpected(vault_unavailable());
    std::string value(secret);
    secret_password_free(secret);
    return value;
  }

  Result<void> store(std::string_view account, std::string_view secret) override {
    const std::string name(account);
    const std::string text(secret);
    const std::string label = "Korvel AI server key (" + name + ")";
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
        "service", service_.c_str(), "account", name.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!stored) return std::unexpected(vault_unavailable());
    return {};
  }

  void remove(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    secret_password_clear_sync(entry_schema(), nullptr, &error, "service", service_.c_str(),
                               "account", name.c_str(), nullptr);
    if (error) g_error_free(error);
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<Keyring> secret_service_keyring(std::string service) {
  return std::make_shared<SecretServiceKeyring>(std::move(service));
}

}  // namespace korvel::chat::application
