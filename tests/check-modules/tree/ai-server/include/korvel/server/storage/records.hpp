#pragma once
#include "korvel/core/rules.hpp"
