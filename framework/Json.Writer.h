// JSON text for what the server sends: always valid UTF-8, numbers as
// JavaScript writes them. Arguments that are not UTF-8 are refused before a
// method sees them (FindInvalidUtf8), but a method may still produce such
// text, or an error message may quote a request's bytes; every writer of a
// JSON answer goes through here, so that no answer carries them.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/Export.h"

// The JSON text of aValue: each invalid UTF-8 sequence in its strings and
// member names written as U+FFFD, numbers as AppendJsonNumber writes them.
APPSERVER_FRAMEWORK_API std::string SerializeJson(const boost::json::value& aValue);

// The body of every error answer, the server's own and a method's:
// {"error":"<aMessage>"}.
APPSERVER_FRAMEWORK_API std::string ErrorBody(std::string_view aMessage);

// Appends the JSON text of aValue to aText, as SerializeJson writes it.
APPSERVER_FRAMEWORK_API void AppendJson(std::string& aText, const boost::json::value& aValue);

// Appends aValue as JavaScript's Number.prototype.toString writes it: the
// shortest decimal that reads back to the same double, positional from
// 1e-6 up to below 1e21 ("0.25", "-5", "0.000001", "1e-7", "1e+21"). A negative zero keeps its
// sign ("-0", where JavaScript writes "0"), so that it reads back the same.
// JSON has no infinity and no NaN: they are written as null, as
// JSON.stringify does; the method layer refuses such results before.
APPSERVER_FRAMEWORK_API void AppendJsonNumber(std::string& aText, double aValue);

// Where the first ill-formed UTF-8 sequence of aText starts, or npos when it
// is all valid UTF-8 (the ranges of the Unicode standard's table of
// well-formed byte sequences: no overlong form, surrogate or code point
// beyond U+10FFFF).
APPSERVER_FRAMEWORK_API std::size_t FindInvalidUtf8(std::string_view aText);

// Appends aValue to aText as a JSON string: quoted, escaped, each invalid
// UTF-8 sequence written as U+FFFD, one per maximal ill-formed part, as
// Unicode recommends, so "\xE2\x82" (a character cut short) gives one U+FFFD
// and "\xFF\xFE" two. In one pass, runs of characters that need neither are
// copied whole, so that a long string answer costs little more than its copy.
APPSERVER_FRAMEWORK_API void AppendJsonString(std::string& aText, std::string_view aValue);
