// The schema side of the differential test against another JSON Schema validator:
// "fixture" prints the fixture capability-set document; "check" reads one JSON document per
// line and prints, per line, "1" (valid against the embedded schema), "0" (not valid) or "x"
// (not strict JSON).
#include <iostream>
#include <string>

#include "capability_fixture.hpp"
#include "korvel/server/capability_knowledge/schema.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"

namespace ck = korvel::server::capability_knowledge;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fixture") {
    std::cout << korvel::base::json::write_json_compact(
                     korvel::server::fixtures::capability_documents().document)
              << '\n';
    return 0;
  }
  if (mode == "schema") {
    std::cout << ck::capability_set_schema_text();
    return 0;
  }
  if (mode != "check") return 2;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto document = ck::parse_capability_json(line, 1 << 24);
    std::cout << (!document                                      ? 'x'
                  : ck::capability_set_schema().valid(*document) ? '1'
                                                                 : '0')
              << '\n';
  }
  return 0;
}
