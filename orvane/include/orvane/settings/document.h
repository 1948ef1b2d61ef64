#pragma once
// The settings record as a TOML document, both ways. The writer's output is
// fixed line for line (root keys in declaration order, then the tables
// "keys", "pad", "enhancements" and one table per game); the reader takes
// keys in any order, skips unknown ones, is strict about types and ranges,
// and lets an enumeration name it does not know fall back to the field's
// default (or, in a per-game table, stay unset).
#include <string>
#include <string_view>

#include "orvane/error.h"
#include "orvane/settings/settings.h"
#include "orvane/toml/value.h"

namespace orvane::settings {

// The whole document: LF line ends, a final LF, no byte-order mark. Fails,
// producing nothing, when a path is not valid UTF-8 or a text cannot be
// written.
Result<std::string> serialize_settings(const Settings& settings);

// The record a parsed document gives; fields the document lacks come from
// `default_settings()`. All or nothing: an error carries the key path,
// "per_game.0004000000F1A300.resolution: expected an unsigned 32-bit
// integer, found a string".
Result<Settings> deserialize_settings(const toml::Table& root);

// Parses the text as TOML 1.1 and reads the record; a syntax error is an
// error of the same kind, with the TOML reader's line and column.
Result<Settings> read_settings_text(std::string_view text);

}  // namespace orvane::settings
