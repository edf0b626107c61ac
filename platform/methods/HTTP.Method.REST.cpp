/*
 * Reads a REST call out of a URL path and a body and runs it. ServeRESTCall splits the path into
 * class, method and argument segments, then fills one argument list in parameter order:
 * AddPathArguments takes the leading parameters from the path, and AddBodyArguments takes those
 * still left from the JSON. The list's size marks how far the parameters are filled, so the path
 * must be read before the body. What does not fit is raised as an exception for the caller to
 * answer.
 */
#include "platform/methods/HTTP.Method.REST.h"

#include <boost/json.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "framework/Text.Quoted.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/Json.Reader.h"
#include "platform/web/Web.Errors.h"

namespace json = boost::json;

namespace {

// A path segment with its escapes decoded; "+" stays "+".
std::string DecodedSegment(std::string_view aSegment) {
  const boost::urls::result<boost::urls::pct_string_view> encoded = boost::urls::make_pct_string_view(aSegment);
  if (!encoded) {
    throw EMalformedRequest("The path segment " + Quoted(aSegment, ClientTextLongest) +
                            " holds a \"%\" that is not followed by two hex digits");
  }
  return encoded->decode();
}

[[noreturn]] void RaiseWrongPathArgument(const TCall& aCall, const TParameterDescriptor& aParameter,
                                         std::string_view aText, std::string_view aWhy) {
  throw EArgumentError(aCall.Name() + ": parameter \"" + aParameter.Name + "\" expects " +
                       std::string(ValueTypeName(aParameter.Type)) + ", got " + Quoted(aText, ClientTextLongest) +
                       std::string(aWhy));
}

// A path segment, decoded, as a value of aParameter's type.
TMethodValue PathArgument(const TCall& aCall, const TParameterDescriptor& aParameter, std::string aText) {
  const char* first = aText.data();
  const char* last = aText.data() + aText.size();
  switch (aParameter.Type) {
    case TValueType::String: return aText;
    case TValueType::Bool:
      if (aText == "true") return true;
      if (aText == "false") return false;
      RaiseWrongPathArgument(aCall, aParameter, aText, " (write true or false)");
    case TValueType::Integer: {
      std::int64_t signedValue = 0;
      // from_chars takes no leading space or plus sign, and end == last refuses trailing text such
      // as "12x"; an empty segment is an error as well.
      auto [end, error] = std::from_chars(first, last, signedValue);
      if (error == std::errc() && end == last) return signedValue;
      // A positive number beyond std::int64_t gets a second try as unsigned: 9223372036854775808
      // fails above and is returned as std::uint64_t here. A minus sign rules that out.
      if (error == std::errc::result_out_of_range && !aText.starts_with('-')) {
        std::uint64_t unsignedValue = 0;
        auto [unsignedEnd, unsignedError] = std::from_chars(first, last, unsignedValue);
        if (unsignedError == std::errc() && unsignedEnd == last) return unsignedValue;
      }
      RaiseWrongPathArgument(aCall, aParameter, aText,
                             error == std::errc::result_out_of_range ? " (out of the 64-bit range)" : "");
    }
    case TValueType::Double: {
      double value = 0;
      auto [end, error] = std::from_chars(first, last, value);
      // from_chars also reads "inf" and "nan", which JSON has no number for, hence isfinite.
      if (error == std::errc() && end == last && std::isfinite(value)) return value;
      RaiseWrongPathArgument(aCall, aParameter, aText, " (a finite decimal number)");
    }
    case TValueType::Json:
      return ParseRequestJson(aText, "The argument \"" + aParameter.Name + "\" of " + aCall.Name()).Value;
    case TValueType::Void: break;
  }
  RaiseWrongPathArgument(aCall, aParameter, aText, " (a parameter of no value type)");
}

// The arguments of the path segments aSegments ("2/3"): one per segment,
// a trailing "/" giving an empty one.
void AddPathArguments(const TCall& aCall, std::string_view aSegments, TCallArguments& aArguments) {
  const std::vector<TParameterDescriptor>& parameters = aCall.Method.Parameters;
  // One more than the slashes: "2/3" has one slash and gives 2, and so does "2/", whose second
  // segment is empty.
  const std::size_t given = 1 + static_cast<std::size_t>(std::count(aSegments.begin(), aSegments.end(), '/'));
  // Too many segments would index past parameters below, so they are refused first. Too few pass,
  // as the body may bring the rest.
  if (given > parameters.size()) RequireArgumentCount(aCall, given);
  for (std::size_t start = 0; aArguments.size() < given;) {
    // Cut at "/" before decoding, so an escaped slash (%2F) stays inside its argument. In "2/3"
    // the first round takes 0 to 1 and moves start to 2; the second finds no slash and ends at the
    // size, 3.
    const std::size_t end = std::min(aSegments.find('/', start), aSegments.size());
    aArguments.push_back(
        PathArgument(aCall, parameters[aArguments.size()], DecodedSegment(aSegments.substr(start, end - start))));
    start = end + 1;
  }
}

// The arguments the JSON body adds to those of the path: an array in order,
// or an object naming each remaining parameter. Strings for string
// parameters are read as text alone.
void AddBodyArguments(const TCall& aCall, std::string_view aBody, TCallArguments& aArguments) {
  const std::vector<TParameterDescriptor>& parameters = aCall.Method.Parameters;
  const std::size_t fromPath = aArguments.size();
  // Only the parameters the path left are handed over, so index 0 of Texts is the first of them.
  // subspan needs fromPath within the parameters, which AddPathArguments has ensured.
  TRequestJson read = ParseRequestJson(aBody, "The request body", std::span(parameters).subspan(fromPath));
  // The argument of remaining parameter aIndex: its text, when read as one.
  const auto take = [&](std::size_t aIndex, json::value& aValue) {
    if (read.Texts[aIndex]) {
      aArguments.emplace_back(std::move(*read.Texts[aIndex]));
    } else {
      aArguments.emplace_back(std::move(aValue));
    }
  };
  json::value& body = read.Value;
  if (json::array* array = body.if_array()) {
    // Checked before take runs, so that no element lies beyond the remaining parameters.
    RequireArgumentCount(aCall, fromPath + array->size());
    for (std::size_t index = 0; index < array->size(); ++index) take(index, (*array)[index]);
    return;
  }
  json::object* object = body.if_object();
  if (object == nullptr) {
    throw EMalformedRequest("The body of a REST call is a JSON array of arguments or an object of named arguments");
  }
  // A JSON object holds a name once, so a repeat shows only in RepeatedMember.
  if (read.RepeatedMember) {
    throw EMalformedRequest("The request body names " + Quoted(*read.RepeatedMember, ClientTextLongest) +
                            " twice; name each argument once");
  }
  // Goes by the declared order, not the body's, because arguments are matched to parameters by
  // position from here on.
  for (std::size_t index = fromPath; index < parameters.size(); ++index) {
    json::value* argument = object->if_contains(parameters[index].Name);
    if (argument == nullptr) {
      throw EArgumentError(aCall.Name() + ": the body names no argument \"" + parameters[index].Name + "\"");
    }
    take(index - fromPath, *argument);
  }
  // Each remaining parameter has its member by now, so a differing size means surplus names; the
  // loop looks for the first to report. A name already filled from the path counts as surplus too.
  if (object->size() != aArguments.size() - fromPath) {
    for (const auto& member : *object) {
      const bool remaining =
          std::any_of(parameters.begin() + static_cast<std::ptrdiff_t>(fromPath), parameters.end(),
                      [&](const TParameterDescriptor& aParameter) { return aParameter.Name == member.key(); });
      if (!remaining) {
        throw EArgumentError(aCall.Name() + " has no parameter " + Quoted(member.key(), ClientTextLongest) +
                             " left to take from the body");
      }
    }
  }
}

}  // namespace

void ServeRESTCall(TMethodServer& aServer, const TWebRequest& aRequest, std::string_view aRESTPath,
                   TWebResponse& aResponse, std::optional<TCall>& aCalled) {
  const std::string_view verb = aRequest.Method;
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE") {
    RaiseMethodNotAllowed(aRequest, RESTVerbs);
  }
  // For /appserver/rest/Math/Add/2/3 this leaves "Math/Add/2/3", which splits into class Math,
  // method Add and the segments "2/3".
  const std::string_view path = std::string_view(aRequest.PathInfo).substr(aRESTPath.size());
  const std::size_t classEnd = path.find('/');
  if (classEnd == std::string_view::npos) {
    throw ENotFound("A REST call names a server class and a method: " + std::string(aRESTPath) +
                    "<Class>/<Method>[/<argument>...]");
  }
  const std::string_view afterClass = path.substr(classEnd + 1);
  const std::size_t methodEnd = afterClass.find('/');
  // Stored in the caller's aCalled at once, so the call is known there even when a later step
  // throws.
  const TCall& call = aCalled.emplace(FindCall(aServer, path.substr(0, classEnd), afterClass.substr(0, methodEnd)));
  // The session first, so that an answer refusing the arguments carries it too.
  const std::shared_ptr<TSession> session = SessionOf(aServer, aRequest, aResponse);

  TCallArguments arguments;
  arguments.reserve(call.Method.Parameters.size());
  if (methodEnd != std::string_view::npos) AddPathArguments(call, afterClass.substr(methodEnd + 1), arguments);
  if (!aRequest.Body.empty()) AddBodyArguments(call, aRequest.Body, arguments);
  // Catches a call whose path held too few arguments and whose body was empty; otherwise the body
  // has settled the count.
  RequireArgumentCount(call, arguments.size());
  CallAndAnswer(aServer, *session, call, arguments, aResponse);
}
