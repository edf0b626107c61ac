/*
 * Splits request targets into path and query, and turns a web response into the header and body
 * bytes of an HTTP/1 answer. Serialization first replaces an unsendable response with a 500 error
 * and codes the body, so status, fields and length are read only after that step. Fields that the
 * server writes itself are dropped from the handler's headers. The date text comes from a cache
 * that each thread holds for itself; nothing else is kept between calls.
 */
#include "platform/http/HTTP.Message.Translation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/http/HTTP.Protocol.Error.h"

namespace http = boost::beast::http;

// aTarget is still read for the query after aPath has been written, so it must not view aPath's
// own buffer.
void SplitRequestTarget(std::string_view aTarget, std::string& aPath, std::string& aQuery) {
  bool absoluteForm = false;
  if (!aTarget.empty() && aTarget.front() != '/') {
    const auto schemeEnd = aTarget.find("://");
    if (schemeEnd != std::string_view::npos && aTarget.find_first_of("/?") > schemeEnd) {
      // Drop the scheme and the authority.
      const auto pathStart = aTarget.find_first_of("/?", schemeEnd + 3);
      aTarget = pathStart == std::string_view::npos ? std::string_view() : aTarget.substr(pathStart);
      absoluteForm = true;
    }
  }
  const auto queryStart = aTarget.find('?');
  std::string_view path = aTarget.substr(0, queryStart);
  if (absoluteForm && path.empty()) {
    path = std::string_view("/", 1);
  }
  aPath.assign(path.data(), path.size());
  if (queryStart == std::string_view::npos) {
    aQuery.clear();
  } else {
    // "/a?" gives an empty query, the same as no question mark at all.
    aQuery.assign(aTarget.data() + queryStart + 1, aTarget.size() - queryStart - 1);
  }
}

std::string PathOfRequestLine(std::string_view aStart) {
  // Only the first line counts, so that a space in a later header cannot pass for the end of an
  // unfinished target.
  const std::string_view line = aStart.substr(0, aStart.find('\n'));
  const auto targetStart = line.find(' ');
  // A missing first space is passed on as npos, since npos + 1 would wrap to 0. In "GET /a?b
  // HTTP/1.1" the spaces are at 3 and 8, which gives the 4 characters "/a?b".
  const auto targetEnd = targetStart == std::string_view::npos ? targetStart : line.find(' ', targetStart + 1);
  if (targetEnd == std::string_view::npos) {
    return {};
  }
  std::string path;
  std::string query;
  SplitRequestTarget(line.substr(targetStart + 1, targetEnd - targetStart - 1), path, query);
  return path;
}

namespace {

// The characters of a token: visible ASCII but the separators. A table,
// since every header of every answer is checked.
constexpr std::array<bool, 256> TokenCharacters = [] {
  std::array<bool, 256> characters{};
  for (int c = 0x21; c < 0x7f; ++c) {
    characters[c] = std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
  }
  return characters;
}();

bool IsToken(std::string_view aText) {
  return !aText.empty() && std::all_of(aText.begin(), aText.end(), [](char aChar) {
    // Where char is signed, an octet above 0x7f would index before the table without the cast.
    return TokenCharacters[static_cast<unsigned char>(aChar)];
  });
}

// Field values may hold any visible octet, SP and HTAB; CR, LF and NUL
// would end the header early or split the response.
bool IsFieldValue(std::string_view aText) {
  return std::none_of(aText.begin(), aText.end(), [](char aChar) {
    const auto c = static_cast<unsigned char>(aChar);
    // Octets from 0x80 up pass, and so does an empty value.
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// An empty result means sendable. The reasons are literals, so the view stays valid while the
// response is overwritten. Framing fields are checked too, although SerializeResponse leaves them
// out.
std::string_view InvalidResponseReason(const TWebResponse& aResponse) {
  if (aResponse.StatusCode < 200 || aResponse.StatusCode > 599) {
    return "the response status is out of range";
  }
  if (!IsFieldValue(aResponse.ContentType)) {
    return "the response content type holds control characters";
  }
  for (const auto& [name, value] : aResponse.CustomHeaders) {
    if (!IsToken(name) || !IsFieldValue(value)) {
      return "a response header has an invalid name or value";
    }
  }
  return {};
}

// Checks nothing itself: a handler's text must have passed InvalidResponseReason before.
void AppendField(std::string& aHeader, std::string_view aName, std::string_view aValue) {
  aHeader.append(aName).append(": ").append(aValue).append("\r\n");
}

}  // namespace

bool IsFramingField(std::string_view aName) {
  return boost::beast::iequals(aName, "content-length") || boost::beast::iequals(aName, "transfer-encoding") ||
         boost::beast::iequals(aName, "connection") || boost::beast::iequals(aName, "date");
}

void PrepareResponse(TWebResponse& aSource, THTTPAnswerCoding aCoding) {
  if (const auto reason = InvalidResponseReason(aSource); !reason.empty()) {
    SetProtocolErrorResponse(aSource, THTTPProtocolError::ResponseUnsendable,
                             "The server could not send its response: " + std::string(reason));
  }
  CodeAnswer(aSource, aCoding);
}

void SerializeResponse(TWebResponse&& aSource, unsigned aVersion, bool aKeepAlive, bool aHeadRequest,
                       THTTPAnswerCoding aCoding, THTTPWireResponse& aTarget) {
  // Must come first: it may change the status and headers, and the coded body sets the length.
  PrepareResponse(aSource, aCoding);
  const auto status = static_cast<unsigned>(aSource.StatusCode);
  std::string& header = aTarget.Header;
  header.clear();
  header.reserve(160 + aSource.ContentType.size() + 64 * aSource.CustomHeaders.size());
  header.append(aVersion >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ").append(std::to_string(status)).append(" ");
  // A status without a known phrase, such as 299, keeps the space after its number and has an
  // empty phrase.
  if (http::int_to_status(status) != http::status::unknown) {
    const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    header.append(phrase.data(), phrase.size());
  }
  header.append("\r\n");
  AppendField(header, "Date", HTTPDateNow());
  if (!aSource.ContentType.empty()) {
    AppendField(header, "Content-Type", aSource.ContentType);
  }
  for (const auto& [name, value] : aSource.CustomHeaders) {
    // Otherwise a handler's own length or date would stand beside the server's.
    if (!IsFramingField(name)) {
      AppendField(header, name, value);
    }
  }
  const bool bodyForbidden = status == 204 || status == 304;
  if (!bodyForbidden) {
    // Taken before the body is moved out below, and written for HEAD as well.
    AppendField(header, "Content-Length", std::to_string(aSource.Content.size()));
  }
  // Said even where the version implies it, so that no client waits for more.
  if (!aKeepAlive) {
    AppendField(header, "Connection", "close");
  } else if (aVersion < 11) {
    // HTTP/1.0 closes by default, so staying open must be said; 1.1 stays open without it.
    AppendField(header, "Connection", "keep-alive");
  }
  header.append("\r\n");
  if (bodyForbidden || aHeadRequest) {
    aTarget.Body.clear();
  } else {
    aTarget.Body = std::move(aSource.Content);
  }
}

void SerializeContinue(THTTPWireResponse& aTarget) {
  aTarget.Header = "HTTP/1.1 100 Continue\r\n\r\n";
  aTarget.Body.clear();
}

// The view points into the calling thread's cache: copy it before this thread calls again, and
// don't hand it to another thread.
std::string_view HTTPDateNow() {
  struct TCache {
    std::chrono::sys_seconds Second{};
    std::array<char, 32> Text{};
    std::size_t Length = 0;
  };
  thread_local TCache cache;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Comparing for inequality also renders anew when the clock is set back. A zero length covers
  // the first call and a failed rendering.
  if (now != cache.Second || cache.Length == 0) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{now - day};
    // Weekdays count from Sunday as 0, months from 1. The epoch gives "Thu, 01 Jan 1970 00:00:00
    // GMT", 29 characters, which fit the 32 with their terminator.
    const int length = std::snprintf(
        cache.Text.data(), cache.Text.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT",
        kDays[std::chrono::weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
        kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()));
    cache.Length = length > 0 ? static_cast<std::size_t>(length) : 0;
    cache.Second = now;
  }
  return {cache.Text.data(), cache.Length};
}
