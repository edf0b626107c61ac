// Translation between the wire and the web request layer: the split of a
// request target into path and query, and the serialization of a
// TWebResponse into the bytes of an HTTP/1 response. The server owns the
// framing (Content-Length, Connection, Date); everything else comes from the
// handler's response.
#pragma once

#include <string>
#include <string_view>

#include "contracts/Web.Contract.h"
#include "platform/http/HTTP.Content.Coding.h"

// Origin form "/path?query", absolute form "http://host/path?query"; the
// asterisk and authority forms have no query and stay whole.
void SplitRequestTarget(std::string_view aTarget, std::string& aPath, std::string& aQuery);

// The path of the request line that the raw bytes aStart begin with, for a
// header that is refused before it could be parsed ("GET /a?b HTTP/1.1"
// gives "/a"); empty unless the target arrived whole, up to the space after it.
std::string PathOfRequestLine(std::string_view aStart);

// A response ready to be written: the status line and header, then the body.
struct THTTPWireResponse {
  std::string Header;
  std::string Body;
};

// Makes aSource sendable: a status outside 200..599, or a header that could
// split the response, turns it into a 500 error; then its body is coded as
// aCoding allows (CodeAnswer). SerializeResponse does it; HTTP/2 frames the
// prepared response itself.
void PrepareResponse(TWebResponse& aSource, THTTPAnswerCoding aCoding);

// The fields the server alone writes (Content-Length, Transfer-Encoding,
// Connection, Date), which a handler's headers do not set.
bool IsFramingField(std::string_view aName);

// Serializes aSource for a request of HTTP version aVersion (10 or 11),
// its body coded as aCoding allows (CodeAnswer). A HEAD request gets the
// header only, with the length of the body it would have had, coded as the
// GET's would be. A status outside 200..599, or a header that could split the
// response, turns the response into a 500 error. Afterwards aSource holds
// the status and headers as sent; its body has moved to aTarget.
void SerializeResponse(TWebResponse&& aSource, unsigned aVersion, bool aKeepAlive, bool aHeadRequest,
                       THTTPAnswerCoding aCoding, THTTPWireResponse& aTarget);

// The interim response that invites the client to send its body.
void SerializeContinue(THTTPWireResponse& aTarget);

// The current time as an HTTP Date header value, rendered at most once a
// second per thread.
std::string_view HTTPDateNow();
