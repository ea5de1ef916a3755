/*
 * Builds accelerator records, turns them and their GPU clients into JSON, and brings PCI addresses
 * into one spelling. Values that were not measured stay empty optionals in the record and become
 * null in the JSON, so a reader can tell them from a real zero. normalize_pci_address checks and
 * parses an address, then prints it through format_pci_address, so that two spellings of one
 * address compare equal as strings.
 */
#include "korvel/platform/hardware/accelerator.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace korvel::platform {
namespace {

using base::json::JsonValue;

template <class T>
JsonValue or_null(const std::optional<T>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class T>
std::optional<T> parse_hex(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The end check refuses text with anything left after the number; empty text already fails in
  // from_chars.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Accelerator new_accelerator(std::string id, std::string kind, std::string name,
                            std::string source) {
  Accelerator record;
  // Must come before kind is moved from below; afterwards the comparison would look at a string
  // with unspecified content.
  record.engine_support = kind == "npu" ? "unsupported" : "unverified";
  record.id = std::move(id);
  record.kind = std::move(kind);
  record.name = std::move(name);
  record.source = std::move(source);
  return record;
}

JsonValue serialize_gpu_client(const GpuClient& client) {
  JsonValue engines = JsonValue::object();
  for (const auto& [name, busy] : client.engine_busy_ns)
    engines[name] = busy;
  JsonValue out = JsonValue::object();
  out["client_id"] = client.client_id;
  out["driver"] = client.driver;
  out["allocated_system_bytes"] = or_null(client.allocated_system_bytes);
  out["resident_system_bytes"] = or_null(client.resident_system_bytes);
  out["shared_buffers_system_bytes"] = or_null(client.shared_buffers_system_bytes);
  out["engine_busy_ns"] = std::move(engines);
  out["scope"] = client.scope;
  return out;
}

JsonValue serialize_accelerator(const Accelerator& record) {
  JsonValue clients = JsonValue::array();
  for (const GpuClient& client : record.partial_clients)
    clients.push_back(serialize_gpu_client(client));
  JsonValue out = JsonValue::object();
  out["id"] = record.id;
  out["kind"] = record.kind;
  out["name"] = record.name;
  out["vendor"] = or_null(record.vendor);
  out["memory_bytes"] = or_null(record.memory_bytes);
  out["used_memory_bytes"] = or_null(record.used_memory_bytes);
  out["shared_memory_bytes"] = or_null(record.shared_memory_bytes);
  out["integrated"] = or_null(record.integrated);
  out["used_shared_memory_bytes"] = or_null(record.used_shared_memory_bytes);
  out["committed_memory_bytes"] = or_null(record.committed_memory_bytes);
  out["shared_committed_memory_bytes"] = or_null(record.shared_committed_memory_bytes);
  out["memory_measurement"] = or_null(record.memory_measurement);
  out["metrics_scope"] = record.metrics_scope;
  out["partial_clients"] = std::move(clients);
  // Goes through float_value instead of or_null, unlike the other optional members.
  out["utilization_percent"] = record.utilization_percent
                                   ? base::json::float_value(*record.utilization_percent)
                                   : JsonValue(nullptr);
  out["source"] = record.source;
  out["engine_support"] = record.engine_support;
  return out;
}

std::string format_pci_address(std::uint32_t domain, std::uint8_t bus, std::uint8_t device,
                               std::uint8_t function) {
  // The longest result is 17 characters, as a function above 15 would print two digits, so 20
  // leaves room for the final null.
  std::array<char, 20> text{};
  std::snprintf(text.data(), text.size(), "%08x:%02x:%02x.%x", domain, bus, device, function);
  return text.data();
}

// "0000:03:00.0" and "00000000:03:00.0" both give "00000000:03:00.0", and capital hex digits come
// out small.
std::optional<std::string> normalize_pci_address(std::string_view text) {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  // i runs one past the last character so that the end of the text closes the final part just as a
  // separator would.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':' && text[i] != '.') continue;
    // A fifth part is refused here, before it could be written past the array.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = text.substr(start, i - start);
    start = i + 1;
  }
  if (count != parts.size()) return std::nullopt;
  // The domain may have four or eight digits; the other widths are fixed, so "0:3:0.0" is refused.
  if ((parts[0].size() != 4 && parts[0].size() != 8) || parts[1].size() != 2 ||
      parts[2].size() != 2 || parts[3].size() != 1)
    return std::nullopt;
  for (std::string_view part : parts) {
    for (char c : part)
      if (!is_hex(c)) return std::nullopt;
  }
  const auto domain = parse_hex<std::uint32_t>(parts[0]);
  const auto bus = parse_hex<std::uint8_t>(parts[1]);
  const auto device = parse_hex<std::uint8_t>(parts[2]);
  const auto function = parse_hex<std::uint8_t>(parts[3]);
  // A PCI device number has five bits and a function number three, hence the limits 0x1f and 7,
  // which are tighter than the digit counts.
  if (!domain || !bus || !device || !function || *device > 0x1f || *function > 7)
    return std::nullopt;
  return format_pci_address(*domain, *bus, *device, *function);
}

}  // namespace korvel::platform
