/*
 * Decides which HTTP/1 requests are refused for the way their lines, Host, codings or chunk
 * framing are written, and with which error and client message. The fold detector carries one flag
 * between successive pieces of a header; the free functions keep no state and judge only their
 * arguments. CheckPendingChunkFraming works on raw bytes of a chunked body, while
 * CheckRequestFraming needs the header fields already stored in the request. Where a check returns
 * an empty optional it found nothing to object to; otherwise the first check that fails decides
 * the fault.
 */
#include "platform/http/HTTP.Request.Framing.h"

#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

#include "platform/http/HTTP.Content.Coding.h"

namespace http = boost::beast::http;

// A fold may be split between two calls: "A: b\r\n" leaves the flag set, and a next piece " c"
// then returns true at its first byte.
bool THTTPObsFoldDetector::Scan(std::string_view aConsumed) {
  // An empty piece leaves the flag as it was; front() and back() below need at least one byte.
  if (aConsumed.empty()) {
    return false;
  }
  if (FAfterLineFeed && (aConsumed.front() == ' ' || aConsumed.front() == '\t')) {
    return true;
  }
  const char* cursor = aConsumed.data();
  const char* const end = cursor + aConsumed.size();
  while (const void* found = std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor))) {
    const char* lineFeed = static_cast<const char*>(found);
    // The byte after this LF has not arrived and lineFeed[1] would lie outside the view, so the
    // flag set below hands the decision to the next call.
    if (lineFeed + 1 == end) {
      break;
    }
    if (lineFeed[1] == ' ' || lineFeed[1] == '\t') {
      return true;
    }
    cursor = lineFeed + 1;
  }
  FAfterLineFeed = aConsumed.back() == '\n';
  return false;
}

// The parser raises this fault too, for a line it has parsed, so the client reads the same message
// whichever check meets the limit first.
THTTPRequestFault ChunkLineTooLong(std::size_t aLimit) {
  return {THTTPProtocolError::MalformedRequest, "A chunk-size line with its extensions is longer than the limit of " +
                                                    std::to_string(aLimit) + " bytes"};
}

THTTPRequestFault TrailerTooLarge(std::size_t aLimit) {
  return {THTTPProtocolError::HeaderTooLarge,
          "The trailer fields of the chunked body are larger than the limit of " + std::to_string(aLimit) + " bytes"};
}

std::optional<THTTPRequestFault> FindBareLineFeed(std::string_view aPending) {
  for (std::size_t at = aPending.find('\n'); at != std::string_view::npos; at = aPending.find('\n', at + 1)) {
    // An LF at position 0 counts as bare, so a CR before it must still be in aPending: "5\r\n"
    // passes, "5\n" does not.
    if (at == 0 || aPending[at - 1] != '\r') {
      return THTTPRequestFault{THTTPProtocolError::MalformedRequest,
                               "A line of the request ends in a bare LF; HTTP lines end with CRLF"};
    }
  }
  return std::nullopt;
}

std::optional<THTTPRequestFault> CheckPendingChunkFraming(std::string_view aPending, std::size_t aChunkLineLimit,
                                                          std::size_t aTrailerLimit) {
  // This must come first: the search for CRLF below would take "5\n" for an unfinished line and,
  // under the limit, report nothing.
  if (auto fault = FindBareLineFeed(aPending)) {
    return fault;
  }
  // The CRLF that ends the chunk data before stays with the next line until
  // that line is whole.
  if (aPending.starts_with("\r\n")) {
    aPending.remove_prefix(2);
  }
  const std::size_t lineEnd = aPending.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    // Without an end, only the length so far can be judged: with a limit of 4096, 4096 pending
    // bytes pass and 4097 are refused.
    return aPending.size() > aChunkLineLimit ? std::optional(ChunkLineTooLong(aChunkLineLimit)) : std::nullopt;
  }
  // A whole line left pending is the last chunk's: its trailer follows.
  if (lineEnd + 2 > aChunkLineLimit) {
    return ChunkLineTooLong(aChunkLineLimit);
  }
  // What follows the line's CRLF is trailer: "0\r\nA: b\r\n" has 9 bytes and lineEnd 1, which
  // leaves 6 to hold against the limit.
  return aPending.size() - lineEnd - 2 > aTrailerLimit ? std::optional(TrailerTooLarge(aTrailerLimit))
                                                       : std::nullopt;
}

namespace {

// uri-host [ ":" port ], where the host is a reg-name, an IPv4 address or
// an IP literal in brackets. Empty is allowed: a client sends an empty
// Host when the target has no authority.
bool IsHost(std::string_view aValue) {
  // Most clients send a name of letters, digits, dots and hyphens and
  // perhaps a port, which needs no parser.
  const std::size_t nameEnd = aValue.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-");
  // "example.com:8080" stops at the colon and has only digits after it; "example.com:" passes as
  // well. A bracketed address or any other character goes on to the parser.
  if (nameEnd == std::string_view::npos ||
      (aValue[nameEnd] == ':' && aValue.find_first_not_of("0123456789", nameEnd + 1) == std::string_view::npos)) {
    return true;
  }
  const auto authority = boost::urls::parse_authority(aValue);
  return authority && !authority->has_userinfo();
}

}  // namespace

std::optional<THTTPRequestFault> CheckRequestFraming(const TWebRequest& aRequest, unsigned aVersion) {
  const bool http11 = aVersion >= 11;
  std::size_t hosts = 0;
  std::string_view host;
  bool transferEncoding = false;
  for (const auto& [name, value] : aRequest.Headers) {
    if (boost::beast::iequals(name, "host")) {
      ++hosts;
      // A view into aRequest.Headers, not a copy. With several Host fields the last one stays
      // here, but the count refuses the request before it is used.
      host = value;
    }
    transferEncoding = transferEncoding || boost::beast::iequals(name, "transfer-encoding");
  }
  if (hosts > 1) {
    return THTTPRequestFault{THTTPProtocolError::MalformedRequest, "The request has more than one Host header"};
  }
  if (http11 && hosts == 0) {
    return THTTPRequestFault{THTTPProtocolError::MalformedRequest, "The HTTP/1.1 request has no Host header"};
  }
  // An HTTP/1.0 request without Host gets here with an empty view, which IsHost accepts.
  if (!IsHost(host)) {
    return THTTPRequestFault{THTTPProtocolError::MalformedRequest,
                             "The Host header is not a host name, an IPv4 address or an [IPv6] address, "
                             "with an optional :port"};
  }
  if (auto coding = UnsupportedRequestCoding(aRequest)) {
    return THTTPRequestFault{THTTPProtocolError::BodyCodingUnsupported, std::move(*coding)};
  }
  if (!transferEncoding) {
    return std::nullopt;
  }
  if (!http11) {
    return THTTPRequestFault{THTTPProtocolError::MalformedRequest,
                             "Transfer-Encoding is not allowed in an HTTP/1.0 request"};
  }
  // Several Transfer-Encoding lines form one list, in order.
  std::size_t chunkedCount = 0;
  // Both strings live across header lines, so "gzip" on one line and "chunked" on the next are
  // judged as "gzip, chunked": the end is right, and gzip is then refused as not implemented.
  std::string lastCoding;
  std::string unsupportedCoding;
  for (const auto& [name, value] : aRequest.Headers) {
    if (!boost::beast::iequals(name, "transfer-encoding")) {
      continue;
    }
    const http::opt_token_list codings{value};
    // Iterating a malformed list just stops at the first bad character, so the whole value is
    // validated before its codings count.
    if (!http::validate_list(codings)) {
      return THTTPRequestFault{THTTPProtocolError::MalformedRequest, "The Transfer-Encoding header is malformed"};
    }
    for (const auto coding : codings) {
      lastCoding.assign(coding.data(), coding.size());
      if (boost::beast::iequals(coding, "chunked")) {
        ++chunkedCount;
      } else if (unsupportedCoding.empty()) {
        unsupportedCoding = lastCoding;
      }
    }
  }
  // This goes before the check for unsupported codings: "chunked, gzip" is malformed, not merely
  // unimplemented. lastCoding is empty when the lists held no coding at all.
  if (lastCoding.empty() || !boost::beast::iequals(lastCoding, "chunked")) {
    return THTTPRequestFault{THTTPProtocolError::MalformedRequest,
                             "Transfer-Encoding must end with chunked, so that the body length is known"};
  }
  if (chunkedCount > 1) {
    return THTTPRequestFault{THTTPProtocolError::MalformedRequest, "Transfer-Encoding lists chunked more than once"};
  }
  if (!unsupportedCoding.empty()) {
    return THTTPRequestFault{THTTPProtocolError::CodingNotImplemented,
                             "The transfer coding '" + unsupportedCoding + "' is not supported"};
  }
  return std::nullopt;
}

// A bad_chunk that the parser set for a passed limit would come out here as a general malformed
// request; its precise fault is in THTTPRequestParser::TakeFault, which has to be asked first.
THTTPRequestFault ClassifyParserError(const boost::system::error_code& aError, std::size_t aHeaderLimit,
                                      std::uint64_t aBodyLimit) {
  if (aError == http::error::header_limit) {
    return {THTTPProtocolError::HeaderTooLarge,
            "The request header is larger than the limit of " + std::to_string(aHeaderLimit) + " bytes"};
  }
  if (aError == http::error::body_limit) {
    return {THTTPProtocolError::BodyTooLarge,
            "The request body is larger than the limit of " + std::to_string(aBodyLimit) + " bytes"};
  }
  return {THTTPProtocolError::MalformedRequest, "Malformed HTTP request: " + aError.message()};
}
