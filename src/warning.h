// The --warning keywords.
#pragma once

// Handles one --warning argument; an invalid or ambiguous keyword ends the
// program with status 2 after listing the valid ones.
void set_warning_option(const char* arg);

// The keywords --warning accepts (without their "no-" forms), ending with a
// null pointer; the manual page and the shell completion list them.
extern const char* const warning_words[];
