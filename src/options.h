// The command line: the option table, the option handler and the decoding of
// the whole command line into the settings record; plus the member loop that
// the reading subcommands share.
#pragma once

#include <string>
#include <vector>

#include "kuv/argp.h"
#include "kuv/option_table.h"
#include "member.h"

// The option table and parser definition of pelk (help is printed from it).
extern const kuv_option pelk_options[];
extern const kuv_parser_def pelk_argp;
// The words --sort and --list-format take, null-terminated, in the order of
// their enumerations (the completions offer them).
extern const char* const sort_words[];
extern const char* const list_format_words[];

// Rewrites help texts: the compression options' descriptions and the text
// printed after the option list.  An empty result keeps the text.
std::string pelk_help_filter(int key, const char* text);

// The default settings line of --show-defaults and --help (no newline).
std::string default_settings_line();

// The option handler called by the parser for every option and operand.
int parse_opt(int key, const char* arg, kuv_parse_state& state);

// Builds the settings record from the command line (old-style first
// argument, PELK_OPTIONS, the options, then the consistency checks); exits
// with status 2 on any usage error.
void decode_options(int argc, char** argv);

// The old-style first argument: a bundle of option letters without a dash
// becomes one "-X" word per letter, each letter that takes an argument taking
// the next remaining word.  Exits with a usage error when none is left.
std::vector<std::string> expand_old_style(const std::vector<std::string>& args);

// The option handlers of the format and the filter: a second, different
// choice is a usage error.
void set_archive_format(const char* name);
void set_use_compress_program_option(const char* program);
// Selects the subcommand; a second, different one is a usage error.
void set_subcommand_option(int subcommand);

// Runs the member loop over the archive: reads each member, decoded as
// decoding asks when it is selected, and calls do_something with it.
void read_and(void (*do_something)(member&), member_decoding decoding);
