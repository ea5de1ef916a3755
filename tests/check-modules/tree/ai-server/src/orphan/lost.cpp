#include "korvel/server/jobs/queue.hpp"
