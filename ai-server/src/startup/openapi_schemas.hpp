// The schemas of the answers that handlers build by hand rather than write from a record:
// written here, beside the document that publishes them, and checked against the real
// answers by the end-to-end tests.
#pragma once

#include "korvel/base/json/record_schema.hpp"

namespace korvel::server::startup {

// Adds the answer schemas (and `Error`) to `schemas`, after the records' own.
void add_answer_schemas(base::json::SchemaSet& schemas);

}  // namespace korvel::server::startup
