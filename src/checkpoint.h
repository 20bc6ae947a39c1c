// Progress checkpoints.
#pragma once

// Adds one --checkpoint-action (also "." from a --checkpoint value).
void checkpoint_compile_action(const char* text);
// Called once after option parsing.
void checkpoint_finish_compile();
// Called by the record buffer before each record is read (false) or written (true).
void checkpoint_run(bool writing);
