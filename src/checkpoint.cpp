// Checkpoints (placeholder).
#include "checkpoint.h"

void checkpoint_compile_action(const char*) {}
void checkpoint_finish_compile() {}
void checkpoint_run(bool) {}
