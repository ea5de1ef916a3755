#include "korvel/core/rules.hpp"
#include "korvel/server/jobs/queue.hpp"
