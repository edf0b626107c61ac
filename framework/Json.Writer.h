// JSON text for what the server sends: always valid UTF-8. Request input is
// read leniently, bytes that are not UTF-8 included, and may come back in an
// answer (an echoed argument, a name quoted in an error message); every
// writer of a JSON answer goes through here, so that no answer carries them.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "framework/Export.h"

// The JSON text of aValue, each invalid UTF-8 sequence in its strings and
// member names written as U+FFFD.
APPSERVER_FRAMEWORK_API std::string SerializeJson(const boost::json::value& aValue);

// Replaces, in place, each invalid UTF-8 sequence of aText with U+FFFD: one
// per maximal ill-formed part, as Unicode recommends, so "\xE2\x82" (a
// character cut short) gives one U+FFFD and "\xFF\xFE" two. Text that is
// valid already is left untouched, without a copy.
APPSERVER_FRAMEWORK_API void ReplaceInvalidUtf8(std::string& aText);

// Appends aValue to aText as the JSON string SerializeJson writes for it:
// quoted, escaped, each invalid UTF-8 sequence written as U+FFFD. In one
// pass, runs of characters that need neither are copied whole, so that a
// long string answer costs little more than its copy.
APPSERVER_FRAMEWORK_API void AppendJsonString(std::string& aText, std::string_view aValue);
