#include "platform/http/HTTP.Request.Parser.h"

#include <string>

#include <boost/beast/http/error.hpp>

#include "platform/http/HTTP.Message.Translation.h"

void THTTPRequestParser::on_request_impl(verb aMethod, string_view aMethodText, string_view aTarget, int aVersion,
                                         error_code&) {
  FRequest.Method.assign(aMethodText.data(), aMethodText.size());
  SplitRequestTarget({aTarget.data(), aTarget.size()}, FRequest.PathInfo, FRequest.Query);
  FVersion = static_cast<unsigned>(aVersion);
  FHasRequestLine = true;
  FHead = aMethod == verb::head;
}

void THTTPRequestParser::on_field_impl(field, string_view aName, string_view aValue, error_code& aError) {
  if (is_header_done()) {
    // A trailer: counted as it stood on the wire ("name: value" CRLF), never kept.
    FTrailerBytes += aName.size() + aValue.size() + 4;
    if (FTrailerBytes > FTrailerLimit) {
      Refuse(TrailerTooLarge(FTrailerLimit), aError);
    }
    return;
  }
  FRequest.Headers.emplace_back(std::string(aName.data(), aName.size()), std::string(aValue.data(), aValue.size()));
}

std::size_t THTTPRequestParser::on_body_impl(string_view aBody, error_code&) {
  FRequest.Body.append(aBody.data(), aBody.size());
  return aBody.size();
}

void THTTPRequestParser::on_chunk_header_impl(std::uint64_t, string_view aExtensions, error_code& aError) {
  // The CRLF that ends the chunk data before is not part of the line.
  const char* start = FLineStart + (*FLineStart == '\r' ? 2 : 0);
  const auto length = static_cast<std::size_t>(aExtensions.data() + aExtensions.size() + 2 - start);
  if (length > FChunkLineLimit) {
    Refuse(ChunkLineTooLong(FChunkLineLimit), aError);
  }
}

std::size_t THTTPRequestParser::on_chunk_body_impl(std::uint64_t, string_view aBody, error_code&) {
  FRequest.Body.append(aBody.data(), aBody.size());
  FLineStart = aBody.data() + aBody.size();
  return aBody.size();
}

void THTTPRequestParser::Refuse(THTTPRequestFault aFault, error_code& aError) {
  FFault = std::move(aFault);
  aError = boost::beast::http::error::bad_chunk;
}
