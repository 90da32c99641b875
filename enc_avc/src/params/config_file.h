// The engine's configuration text file: lines that assign values to the keys of a
// ConfigKeyTable, read from a file or from a list of tokens, and written back.
//
// Tokens are separated by blanks, tabs and commas; "#", ";", "|" and ">" start a comment that
// runs to the end of the line; a double quote starts a token that runs to the next double quote.
// An assignment is three tokens: key, "=", value. Keys compare without regard to ASCII case.
#pragma once

#include <cstddef>

#include "params/config_keys.h"

// Longest file the reader accepts, in bytes.
inline constexpr long kConfigFileMaxBytes = 60000;
// Tokens the reader keeps of one file; a file with more is read up to there and gives -1.
inline constexpr int kConfigMaxTokens = 1008;

// A zero-terminated copy of the file's text (free it with std::free), or null when the file
// cannot be opened or sized, is longer than kConfigFileMaxBytes, or the allocation fails.
char* cfg_load_text(const char* file_name);

// Whether `c` is one of the characters of `set` (the terminator never is).
bool cfg_is_separator(char c, const char* set);

// Cuts `text` into tokens in place (writes terminators into it) and stores pointers to their
// first characters in `tokens`, at most `capacity` of them. Returns the number of tokens stored
// minus one, or -1 when there is none. `*overflow` (when not null) tells whether the text held
// more tokens than the list.
int cfg_tokenise(char* text, char** tokens, int capacity, bool* overflow);

// Reads the assignments of a file into the table's fields. 0, or -1 when the file cannot be
// loaded, a key is not followed by "=" and a value, a number does not convert to a 32-bit value,
// or the file holds more than kConfigMaxTokens tokens. Values stored before an error stay.
int cfg_read_file(const char* file_name, const ConfigKeyTable* table);

// The same rules over a null-terminated list of tokens; -1 also for a null list.
int cfg_parse_tokens(char* const* tokens, const ConfigKeyTable* table);

// Writes the heading and one line per table row ("key", blanks to 28 columns, "= value").
// 0, or -1 for an empty name or when the file cannot be written.
int cfg_write_file(const char* file_name, const ConfigKeyTable* table);
