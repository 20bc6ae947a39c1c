// Default options from the environment: the value of PELK_OPTIONS is split
// into words that go ahead of the command-line arguments.
#pragma once

#include <string>
#include <vector>

// Splits text into words: white space separates words, and a backslash
// followed by any character stands for that character alone (a backslash at
// the very end stays a backslash).  There is no other quoting.
std::vector<std::string> split_default_options(const char* text);

// Inserts the words of options (when not null) between args[0] and the
// first real argument.
void prepend_default_options(const char* options, std::vector<std::string>& args);
