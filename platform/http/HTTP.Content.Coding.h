// Content codings: which answers go gzip'd, to which clients, and the
// refusal of a coded request body, which the server does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "contracts/Web.Contract.h"

// How the answer to one request may go. Off: as the handler made it, with
// no Vary (compression is off, or this build has none); Identity: uncoded,
// the client does not take gzip; Gzip: gzip'd when it qualifies.
enum class THTTPAnswerCoding : std::uint8_t { Off, Identity, Gzip };

// Answers from this size on are coded; a smaller one gains a few hundred
// bytes at most, less than what the coding costs.
inline constexpr std::size_t GzipMinimumBytes = 1024;
// And up to this size: beyond it the coding would hold the thread, and the
// other connections it serves, for more than about 25 ms.
inline constexpr std::size_t GzipMaximumBytes = 8 * 1024 * 1024;

// What the request's Accept-Encoding fields allow, aEnabled being the
// server's setting. Without the field the client asked for nothing and
// gets nothing coded; gzip (or x-gzip, or "*") with a q-value above 0
// takes gzip, unless identity is listed with a higher one.
THTTPAnswerCoding AnswerCodingFor(const TWebRequest& aRequest, bool aEnabled);

// Codes aResponse's body as aCoding allows, before it is serialized: an
// answer that qualifies (a status with a body, from GzipMinimumBytes to
// GzipMaximumBytes, of a textual type: text/*, JSON, XML or JavaScript, not
// coded by the handler already)
// gets "Vary: Accept-Encoding", and with Gzip, when the coded body is
// smaller, the coded body and "Content-Encoding: gzip".
void CodeAnswer(TWebResponse& aResponse, THTTPAnswerCoding aCoding);

// The Content-Encoding of a request, when it names a coding other than
// identity: the message of the 415 it gets.
std::optional<std::string> UnsupportedRequestCoding(const TWebRequest& aRequest);
