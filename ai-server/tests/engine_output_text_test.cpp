// The lists drawn out of engine output: event data lines, device names and PCI addresses.
#include "korvel/server/engine/output_text.hpp"

#include <gtest/gtest.h>

namespace korvel::server::engine {
namespace {

using Lines = std::vector<std::string>;

TEST(EngineOutputText, EventDataLines) {
  EXPECT_EQ(event_data_lines("data: {\"a\":1}\ndata:word"), (Lines{"{\"a\":1}", "word"}));
  // A field name with no colon yields nothing, unlike `data:` with an empty value, which yields an
  // empty string.
  EXPECT_EQ(event_data_lines(": comment\n\nevent: delta\nid: 3\ndata\n"), Lines{});
  EXPECT_EQ(event_data_lines("data:   [DONE]  \r\n"), Lines{"[DONE]  "});
  // The bytes e2 80 83 are an em space in UTF-8, skipped like a plain one. The last line has no
  // line feed, so its carriage return stays in the data.
  EXPECT_EQ(event_data_lines("data:\xe2\x80\x83x\r\ndata: y\r"), (Lines{"x", "y\r"}));
  EXPECT_EQ(event_data_lines("data:\n"), Lines{""});
  EXPECT_EQ(event_data_lines(""), Lines{});
}

TEST(EngineOutputText, DeviceNames) {
  EXPECT_EQ(device_names("CUDA0: NVIDIA GeForce (24 GiB)\r\nother text\nVulkan1:\n"),
            (Lines{"CUDA0", "Vulkan1"}));
  for (const char* name : {"CUDA0", "CUDA12", "Vulkan1", "  Vulkan0  "})
    EXPECT_TRUE(parse_device_name(name)) << name;
  // Digits must follow the exact-case prefix and end the name.
  for (const char* text :
       {"CUDA", "Vulkan", "CUDA_Host", "cuda0", "CPU", "CUDA0 (NVIDIA): x", "CUDA0x", ""})
    EXPECT_FALSE(parse_device_name(text)) << text;
  // Four letters and 60 digits, 64 characters, still pass; 65 do not.
  EXPECT_TRUE(parse_device_name("CUDA" + std::string(60, '1')));
  EXPECT_FALSE(parse_device_name("CUDA" + std::string(61, '1')));
}

TEST(EngineOutputText, PciAddresses) {
  // The four-digit PCI domain is padded with zeros to eight.
  EXPECT_EQ(pci_addresses_in_line("using device CUDA0 (0000:01:00.0) - (24 GiB free)"),
            Lines{"00000000:01:00.0"});
  EXPECT_EQ(pci_addresses_in_line("device (0000:01:00.0 without a close"), Lines{});
  EXPECT_EQ(pci_addresses_in_line("(0000:01:00.0) and (00000000:3B:00.1)"),
            (Lines{"00000000:01:00.0", "00000000:3b:00.1"}));
  // The closing parenthesis is required, the opening one is not.
  EXPECT_EQ(pci_addresses_in_line("0000:01:00.0) before any parenthesis"),
            Lines{"00000000:01:00.0"});
  EXPECT_EQ(pci_addresses_in_line("( 0000:01:00.0)"), Lines{});
}

}  // namespace
}  // namespace korvel::server::engine
