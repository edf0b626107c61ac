// Request framing checks: what the Beast parser accepts but a server must
// refuse because it makes the message length ambiguous (request smuggling)
// or is obsolete, and the classification of the parser's own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "contracts/Web.Contract.h"
#include "platform/http/HTTP.Protocol.Error.h"

struct THTTPRequestFault {
  THTTPProtocolError Error;
  std::string Message;  // for the client
};

// Looks for obs-fold (a header line that starts with SP or HTAB) in the raw
// header bytes as the parser consumes them. The parser folds such lines into
// the previous field without reporting them, so they must be caught before
// it consumes the bytes.
class THTTPObsFoldDetector {
 public:
  // aConsumed: the next bytes of the header, in order. True once a fold was seen.
  bool Scan(std::string_view aConsumed);
  void Reset() { FAfterLineFeed = false; }

 private:
  bool FAfterLineFeed = false;
};

// The refusals of a chunk-size line longer than aLimit bytes (400) and of
// trailer fields of more than aLimit bytes together (431).
THTTPRequestFault ChunkLineTooLong(std::size_t aLimit);
THTTPRequestFault TrailerTooLarge(std::size_t aLimit);

// Where a line ends in a bare LF, which HTTP/1.1 framing never allows:
// aPending is what the parser has not consumed yet, lines that it waits to
// see the end of. Beast reads only CRLF as an end of line and would wait for
// one to come.
std::optional<THTTPRequestFault> FindBareLineFeed(std::string_view aPending);

// Checks the chunk framing that the parser waits to see the end of, aPending
// (the bytes it left unconsumed when it asked for more), against the limits:
// the chunk-size line being read, and once the last chunk's line is whole,
// the trailer section after it.
std::optional<THTTPRequestFault> CheckPendingChunkFraming(std::string_view aPending, std::size_t aChunkLineLimit,
                                                          std::size_t aTrailerLimit);

// Checks Host (at most one, required in HTTP/1.1, a valid host),
// Content-Encoding (identity only) and Transfer-Encoding of a complete
// request header of HTTP version aVersion (10 or 11).
std::optional<THTTPRequestFault> CheckRequestFraming(const TWebRequest& aRequest, unsigned aVersion);

// What a parser error means for the client; aHeaderLimit and aBodyLimit go
// into the messages of the limit errors.
THTTPRequestFault ClassifyParserError(const boost::system::error_code& aError, std::size_t aHeaderLimit,
                                      std::uint64_t aBodyLimit);
