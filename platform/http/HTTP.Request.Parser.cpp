#include "platform/http/HTTP.Request.Parser.h"

#include <algorithm>
#include <string>

#include <boost/beast/http/error.hpp>

#include "platform/http/HTTP.Message.Translation.h"

void THTTPRequestParser::on_request_impl(verb aMethod, string_view aMethodText, string_view aTarget, int aVersion,
                                         error_code&) {
  // Copied, because the views are only good during the callback.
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

boost::asio::mutable_buffer THTTPRequestParser::BodyRoom() {
  if (!is_header_done() || is_done() || chunked()) {
    return {};
  }
  std::string& body = FRequest.Body;
  if (body.size() == FBodyLength) {
    // The room taken alone, since a string that grows by itself would at
    // least double its storage, past the declared length near its end.
    const std::uint64_t remaining = content_length_remaining().value_or(0);
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, std::max(BodyStep, FBodyLength)));
    std::string grown;
    grown.reserve(FBodyLength + room);
    grown.append(body);
    grown.resize(FBodyLength + room);
    body.swap(grown);
  }
  // The room never passes what is still to come: each put takes from both.
  return {body.data() + FBodyLength, body.size() - FBodyLength};
}

void THTTPRequestParser::CommitBody(std::size_t aBytes) {
  // Once the header has passed, nothing in a body of declared length is
  // refused: put reports no error.
  error_code none;
  put(boost::asio::const_buffer(FRequest.Body.data() + FBodyLength, aBytes), none);
}

void THTTPRequestParser::KeepBody(string_view aBytes) {
  std::string& body = FRequest.Body;
  // Bytes read into the room are in place already.
  if (aBytes.data() != body.data() + FBodyLength) {
    body.resize(FBodyLength);
    body.append(aBytes.data(), aBytes.size());
  }
  FBodyLength += aBytes.size();
}

std::size_t THTTPRequestParser::on_body_impl(string_view aBody, error_code&) {
  KeepBody(aBody);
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
  KeepBody(aBody);
  FLineStart = aBody.data() + aBody.size();
  return aBody.size();
}

void THTTPRequestParser::Refuse(THTTPRequestFault aFault, error_code& aError) {
  FFault = std::move(aFault);
  aError = boost::beast::http::error::bad_chunk;
}
