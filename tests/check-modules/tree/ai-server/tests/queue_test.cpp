#include "korvel/server/storage/record_detail.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/updater/messages.hpp"
