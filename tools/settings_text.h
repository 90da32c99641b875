// Public settings record fields set by name, from "name=value" arguments or from a settings
// file of such lines, for the command-line host.
#pragma once

#include <string>

#include "enc_avc.h"
#include "settings/settings_fields.h"

// A whole decimal, hexadecimal or octal number in lo..hi, stored in *out; false otherwise.
bool cli_parse_long(const char* text, long long lo, long long hi, long long* out);

// The field of the public record named `name`, or null.
const SettingsField* settings_find_field(const std::string& name);

// Address of entry `index` of field `f` inside `s`.
unsigned char* settings_field_address(EncoderSettings* s, const SettingsField& f, int index);

// Applies "name=value" or "name[i]=value" to the record. "" or the reason it is refused.
std::string settings_assign(EncoderSettings* s, const std::string& assignment);

// Reads a settings file: one "name = value" (or "name=value") a line; "#" starts a comment,
// blank lines are skipped. "" or the reason (with the line number) the file is refused; fields
// before a refused line keep their new values.
std::string settings_read_file(EncoderSettings* s, const std::string& path);
