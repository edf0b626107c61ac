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

// Checks Host (at most one, required in HTTP/1.1, a valid host) and
// Transfer-Encoding of a complete request header of HTTP version aVersion
// (10 or 11).
std::optional<THTTPRequestFault> CheckRequestFraming(const TWebRequest& aRequest, unsigned aVersion);

// What a parser error means for the client; aHeaderLimit and aBodyLimit go
// into the messages of the limit errors.
THTTPRequestFault ClassifyParserError(const boost::system::error_code& aError, std::size_t aHeaderLimit,
                                      std::uint64_t aBodyLimit);
