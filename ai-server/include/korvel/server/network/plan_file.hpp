// A firewall plan in the data directory, "firewall-plans/{file name}". Blocks on the disk
// and takes no lock; the plan's writer holds the network configuration lock. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/network/plan_document.hpp"

namespace korvel::server::network {

// `file_name` is the plan's own file name inside "firewall-plans".
base::Result<void> write_plan_document(const std::filesystem::path& data_directory,
                                       std::string_view file_name, const PlanDocument& plan);

// The bytes as text when they are UTF-8 (plan file-name stems); none for none and for other
// bytes.
std::optional<std::string> utf8_or_none(const std::optional<std::string>& bytes);

}  // namespace korvel::server::network
