// --warning keywords (placeholder).
#include "warning.h"

void set_warning_option(const char*) {}
