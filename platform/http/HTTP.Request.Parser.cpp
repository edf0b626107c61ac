/*
 * Fills the web request from the callbacks the base parser makes as it consumes bytes: the request
 * line, then the fields, then the body pieces, appended in order.
 */
#include "platform/http/HTTP.Request.Parser.h"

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

void THTTPRequestParser::on_field_impl(field, string_view aName, string_view aValue, error_code&) {
  if (is_header_done()) {
    return;  // a trailer
  }
  FRequest.Headers.emplace_back(std::string(aName.data(), aName.size()), std::string(aValue.data(), aValue.size()));
}

std::size_t THTTPRequestParser::on_body_impl(string_view aBody, error_code&) {
  FRequest.Body.append(aBody.data(), aBody.size());
  // Reports the whole piece as taken, so the parser moves past it.
  return aBody.size();
}

std::size_t THTTPRequestParser::on_chunk_body_impl(std::uint64_t, string_view aBody, error_code&) {
  // Chunk framing is already removed, so the pieces join into one plain body.
  FRequest.Body.append(aBody.data(), aBody.size());
  return aBody.size();
}
