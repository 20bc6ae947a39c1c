// Standard input and the confirmation prompt.
#pragma once

// Claims standard input for the option (named without its dash); a second
// claim is a usage error naming both.
void request_stdin(const char* option);
// Asks "ACTION NAME?" on the listing stream and reads the answer from the
// terminal (or from standard input when nothing else reads it); true for an
// answer that begins with y or Y.  At the end of the answers every later
// question is answered no.
bool confirm(const char* action, const char* name);
