// Free-form dates: "2 weeks ago", "last monday", "@1700000000", ISO dates, ...
#pragma once

#include <ctime>

// Parses text relative to now (the current time when null).  Returns true and
// stores the time on success; false on any failure.
bool get_date(struct timespec* result, const char* text, const struct timespec* now);
