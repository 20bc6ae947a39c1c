// Free-form dates (placeholder).
#include "kuv/getdate.h"

bool get_date(struct timespec*, const char*, const struct timespec*) { return false; }
