// The remote tape server (placeholder).
#include <cstdio>

int tapd_main(int, char**) { return 0; }
