#include "korvel/server/storage/records.hpp"
#include "korvel/updater/messages.hpp"
