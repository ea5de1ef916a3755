/*
 * Loads, checks and stores the settings, and picks a default model when exactly one is installed.
 * The choice itself only edits the settings object it is given; adopt_only_model_as_default adds
 * the write.
 */
#include "korvel/server/core_state/settings_file.hpp"

#include <utility>

#include "korvel/core/validation.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::core_state {

base::Result<void> write_settings(const std::filesystem::path& data_directory,
                                  const core::Settings& settings) {
  return storage::write_record_file(data_directory, settings_file, settings);
}

base::Result<core::Settings> load_settings_or_default(const std::filesystem::path& data_directory) {
  auto stored = KORVEL_TRY(storage::read_record_file<core::Settings>(data_directory, settings_file,
                                                                     &core::parse_settings_json));
  core::Settings settings = stored ? std::move(*stored) : core::default_settings();
  // Checked before the write below, so invalid settings stop the load and leave the file as it
  // was.
  KORVEL_TRY(core::as_api_result(core::validate_settings(settings)));
  KORVEL_TRY(write_settings(data_directory, settings));
  return settings;
}

base::Result<void> adopt_only_model(core::Settings& settings,
                                    const std::vector<catalog::Offer>& installed) {
  if (settings.default_model) return {};
  const catalog::Offer* model = nullptr;
  for (const auto& offer : installed) {
    if (offer.kind != catalog::OfferKind::model) continue;
    // A second model makes the choice ambiguous, so nothing is set.
    if (model != nullptr) return {};
    model = &offer;
  }
  if (model == nullptr) return {};
  settings.default_model = model->id;
  // With one engine and one model installed, revision 4 becomes 5; the early returns leave it at
  // 4.
  settings.revision += 1;
  return {};
}

base::Result<void> adopt_only_model_as_default(const std::filesystem::path& data_directory,
                                               core::Settings& settings,
                                               const std::vector<catalog::Offer>& installed) {
  // Worked out on a copy, so a failed write leaves the caller's settings matching the file.
  core::Settings changed = settings;
  KORVEL_TRY(adopt_only_model(changed, installed));
  if (changed == settings) return {};
  KORVEL_TRY(write_settings(data_directory, changed));
  settings = std::move(changed);
  return {};
}

}  // namespace korvel::server::core_state
