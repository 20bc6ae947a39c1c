// The name the program was invoked by, used to start every diagnostic line.
#pragma once

inline const char* program_name = "";

inline void set_program_name(const char* argv0) { program_name = argv0 ? argv0 : ""; }
