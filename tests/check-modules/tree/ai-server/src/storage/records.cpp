#include "korvel/server/storage/record_detail.hpp"
#include "korvel/server/storage/records.hpp"
#include "paths.hpp"
#include "korvel/server/jobs/queue.hpp"
