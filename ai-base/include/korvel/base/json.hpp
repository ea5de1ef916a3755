// The strict JSON facility: value tree, readers, writers and typed records. Include this
// header to declare or use records; see json/record.hpp for how to declare one.
#pragma once

#include "korvel/base/json/failure.hpp"
#include "korvel/base/json/open_enum.hpp"
#include "korvel/base/json/reader.hpp"
#include "korvel/base/json/record.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/base/json/writer.hpp"
