// Progress checkpoints.
#pragma once

// Adds one --checkpoint-action (also "." from a --checkpoint value).
void checkpoint_compile_action(const char* text);
// Called once after option parsing.
void checkpoint_finish_compile();
// Called by the record buffer before each record is read (false) or written (true).
void checkpoint_run(bool writing);

#include <string>

// A message text with "%s" replaced by "read" or "write" and "%u" by the
// checkpoint number; "%" before any other character stays as it is.
std::string checkpoint_expand(const std::string& text, bool writing, unsigned number);
