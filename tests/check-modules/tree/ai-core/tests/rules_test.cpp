#include "korvel/core/rules.hpp"
#include "korvel/testing/files.hpp"
