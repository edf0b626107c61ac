// The gzip coding of answers, by zlib. The Windows build has no zlib (the
// cross-build's system offers none) and so sends every answer uncoded.
#pragma once

#include <string>
#include <string_view>

// Whether this build can gzip at all.
extern const bool GzipAvailable;

// aSource gzip'd into aTarget, at zlib's fastest level, with a deflate
// state that each thread keeps for its next answer. False, aTarget
// unspecified, when the coded form would not be smaller.
bool GzipInto(std::string_view aSource, std::string& aTarget);
