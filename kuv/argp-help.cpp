// Help and usage output (placeholder until the layout lands).
#include "kuv/argp.h"

void kuv_help(const kuv_parser_def&, FILE*, const char*) {}
void kuv_usage(const kuv_parser_def&, FILE*, const char*) {}
