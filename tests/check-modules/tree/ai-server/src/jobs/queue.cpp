#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/storage/record_detail.hpp"
#include "../storage/paths.hpp"
#include "korvel/updater/messages.hpp"
