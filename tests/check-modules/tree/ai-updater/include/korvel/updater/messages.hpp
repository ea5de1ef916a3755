#pragma once
#include "korvel/base/error.hpp"
