#include "platform/http/HTTP.Content.Coding.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "platform/http/HTTP.Gzip.h"

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

// A qvalue in thousandths: "0" to "1", at most three decimals; none when
// it is not one.
std::optional<int> ParseQValue(std::string_view aText) {
  if (aText.empty() || (aText[0] != '0' && aText[0] != '1') || aText.size() > 5 ||
      (aText.size() > 1 && aText[1] != '.')) {
    return std::nullopt;
  }
  int value = aText[0] == '1' ? 1000 : 0;
  int scale = 100;
  for (const char digit : aText.substr(std::min<std::size_t>(2, aText.size()))) {
    if (digit < '0' || digit > '9' || (value == 1000 && digit != '0')) {
      return std::nullopt;
    }
    value += (digit - '0') * scale;
    scale /= 10;
  }
  return value;
}

// The weights that Accept-Encoding gives the codings that matter here; none
// for a coding it does not name.
struct TWeighed {
  std::optional<int> Gzip;
  std::optional<int> Identity;
  std::optional<int> Any;
};

std::string_view TrimSpace(std::string_view aText) {
  const auto start = aText.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return {};
  }
  return aText.substr(start, aText.find_last_not_of(" \t") - start + 1);
}

// Cuts aText at the first aSeparator: the part before it, trimmed, is
// returned, and aText keeps what follows.
std::string_view CutAt(std::string_view& aText, char aSeparator) {
  const auto end = aText.find(aSeparator);
  const std::string_view part = TrimSpace(aText.substr(0, end));
  aText = end == std::string_view::npos ? std::string_view() : aText.substr(end + 1);
  return part;
}

// codings = element *( OWS "," OWS element ), element = coding *( OWS ";"
// OWS name "=" value ). Beast's ext_list hands an element without
// parameters the previous element's, so the list is cut here.
void Weigh(std::string_view aField, TWeighed& aWeighed) {
  while (!aField.empty()) {
    std::string_view element = CutAt(aField, ',');
    const std::string_view coding = CutAt(element, ';');
    std::optional<int> weight = 1000;
    while (!element.empty()) {
      std::string_view parameter = CutAt(element, ';');
      if (iequals(CutAt(parameter, '='), "q")) {
        weight = ParseQValue(TrimSpace(parameter));
      }
    }
    if (!weight) {
      continue;  // a weight that is none is no statement
    }
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      aWeighed.Gzip = weight;
    } else if (iequals(coding, "identity")) {
      aWeighed.Identity = weight;
    } else if (coding == "*") {
      aWeighed.Any = weight;
    }
  }
}

// text/*, and JSON, XML and JavaScript however they are labelled
// (application/problem+json, image/svg+xml); not an office document whose
// name holds "xml" but which is a zip archive.
bool IsTextual(std::string_view aContentType) {
  std::string type(TrimSpace(aContentType.substr(0, aContentType.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char aChar) { return static_cast<char>(std::tolower(aChar)); });
  const auto slash = type.find('/');
  if (slash == std::string::npos) {
    return false;
  }
  const std::string_view subtype = std::string_view(type).substr(slash + 1);
  return type.starts_with("text/") || subtype == "json" || subtype == "xml" || subtype == "javascript" ||
         subtype.ends_with("+json") || subtype.ends_with("+xml");
}

bool Qualifies(const TWebResponse& aResponse) {
  const int status = aResponse.StatusCode;
  if (status == 204 || status == 206 || status == 304 || aResponse.Content.size() < GzipMinimumBytes ||
      aResponse.Content.size() > GzipMaximumBytes || !IsTextual(aResponse.ContentType)) {
    return false;
  }
  return std::none_of(aResponse.CustomHeaders.begin(), aResponse.CustomHeaders.end(),
                      [](const auto& aHeader) { return iequals(aHeader.first, "content-encoding"); });
}

// Adds Accept-Encoding to the handler's Vary, if it set one.
void AddVary(TWebResponse& aResponse) {
  for (auto& [name, value] : aResponse.CustomHeaders) {
    if (iequals(name, "vary")) {
      const bool covered = value == "*" || http::token_list{value}.exists("accept-encoding");
      if (!covered) {
        value += value.empty() ? "Accept-Encoding" : ", Accept-Encoding";
      }
      return;
    }
  }
  aResponse.CustomHeaders.emplace_back("Vary", "Accept-Encoding");
}

}  // namespace

THTTPAnswerCoding AnswerCodingFor(const TWebRequest& aRequest, bool aEnabled) {
  if (!aEnabled || !GzipAvailable) {
    return THTTPAnswerCoding::Off;
  }
  TWeighed weighed;
  bool asked = false;
  for (const auto& [name, value] : aRequest.Headers) {
    if (iequals(name, "accept-encoding")) {
      asked = true;
      Weigh(value, weighed);
    }
  }
  const int gzip = weighed.Gzip.value_or(weighed.Any.value_or(0));
  const bool takesGzip = asked && gzip > 0 && (!weighed.Identity || *weighed.Identity <= gzip);
  return takesGzip ? THTTPAnswerCoding::Gzip : THTTPAnswerCoding::Identity;
}

void CodeAnswer(TWebResponse& aResponse, THTTPAnswerCoding aCoding) {
  if (aCoding == THTTPAnswerCoding::Off || !Qualifies(aResponse)) {
    return;
  }
  AddVary(aResponse);
  if (aCoding != THTTPAnswerCoding::Gzip) {
    return;
  }
  std::string coded;
  if (GzipInto(aResponse.Content, coded)) {
    aResponse.Content = std::move(coded);
    aResponse.CustomHeaders.emplace_back("Content-Encoding", "gzip");
  }
}

std::optional<std::string> UnsupportedRequestCoding(const TWebRequest& aRequest) {
  for (const auto& [name, value] : aRequest.Headers) {
    if (!iequals(name, "content-encoding")) {
      continue;
    }
    const http::opt_token_list codings{value};
    const bool identityOnly = http::validate_list(codings) &&
                              std::all_of(codings.begin(), codings.end(),
                                          [](std::string_view aCoding) { return iequals(aCoding, "identity"); });
    if (!identityOnly) {
      return "The request body is sent with Content-Encoding '" + value +
             "'; the server takes request bodies uncoded only (identity)";
    }
  }
  return std::nullopt;
}
