#pragma once
#include "korvel/server/storage/records.hpp"
