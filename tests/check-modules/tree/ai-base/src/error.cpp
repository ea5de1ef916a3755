#include "korvel/base/error.hpp"
#include "korvel/testing/files.hpp"
