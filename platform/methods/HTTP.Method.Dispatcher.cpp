#include "platform/methods/HTTP.Method.Dispatcher.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "platform/methods/Json.Reader.h"
#include "platform/methods/Method.Server.h"
#include "platform/methods/Server.Class.h"
#include "platform/methods/Session.Manager.h"
#include "platform/web/Web.Errors.h"

namespace json = boost::json;

namespace {

constexpr std::string_view TunnelPath = "tunnel";
constexpr std::string_view ServerMethodCommand = "AppServer.ServerMethod";

bool EqualsIgnoringCase(std::string_view aLeft, std::string_view aRight) {
  return aLeft.size() == aRight.size() && std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Client text quoted in a message, cut short so an error stays readable.
std::string Quoted(std::string_view aText) {
  constexpr std::size_t Longest = 64;
  if (aText.size() <= Longest) return "\"" + std::string(aText) + "\"";
  return "\"" + std::string(aText.substr(0, Longest)) + "...\"";
}

// The method a request calls. Its qualified name is only built for messages,
// so a call that succeeds allocates none.
struct TCall {
  const TServerClassDescriptor& Class;
  const TMethodDescriptor& Method;
  std::string Name() const { return Class.ClassName + "." + Method.Name; }
};

int HexDigit(char aCharacter) {
  if (aCharacter >= '0' && aCharacter <= '9') return aCharacter - '0';
  if (aCharacter >= 'a' && aCharacter <= 'f') return aCharacter - 'a' + 10;
  if (aCharacter >= 'A' && aCharacter <= 'F') return aCharacter - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view aSegment) {
  std::string decoded;
  decoded.reserve(aSegment.size());
  for (std::size_t index = 0; index < aSegment.size(); ++index) {
    if (aSegment[index] != '%') {
      decoded.push_back(aSegment[index]);
      continue;
    }
    const bool complete = index + 2 < aSegment.size();
    const int high = complete ? HexDigit(aSegment[index + 1]) : -1;
    const int low = complete ? HexDigit(aSegment[index + 2]) : -1;
    if (high < 0 || low < 0) {
      throw EMalformedRequest("The path segment " + Quoted(aSegment) +
                              " holds a \"%\" that is not followed by two hex digits");
    }
    decoded.push_back(static_cast<char>(high * 16 + low));
    index += 2;
  }
  return decoded;
}

[[noreturn]] void RaiseWrongPathArgument(const TCall& aCall, const TParameterDescriptor& aParameter,
                                         std::string_view aText, std::string_view aWhy) {
  throw EArgumentError(aCall.Name() + ": parameter \"" + aParameter.Name + "\" expects " +
                       std::string(ValueTypeName(aParameter.Type)) + ", got " + Quoted(aText) + std::string(aWhy));
}

// A path segment, decoded, as the JSON value of aParameter's type.
json::value PathArgument(const TCall& aCall, const TParameterDescriptor& aParameter, std::string_view aText) {
  const char* first = aText.data();
  const char* last = aText.data() + aText.size();
  switch (aParameter.Type) {
    case TValueType::String: return json::string(aText);
    case TValueType::Bool:
      if (aText == "true") return true;
      if (aText == "false") return false;
      RaiseWrongPathArgument(aCall, aParameter, aText, " (write true or false)");
    case TValueType::Integer: {
      std::int64_t signedValue = 0;
      auto [end, error] = std::from_chars(first, last, signedValue);
      if (error == std::errc() && end == last) return signedValue;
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
      if (error == std::errc() && end == last && std::isfinite(value)) return value;
      RaiseWrongPathArgument(aCall, aParameter, aText, " (a finite decimal number)");
    }
    case TValueType::Json: return ParseRequestJson(aText, "The argument \"" + aParameter.Name + "\" of " + aCall.Name());
    case TValueType::Void: break;
  }
  RaiseWrongPathArgument(aCall, aParameter, aText, " (a parameter of no value type)");
}

void RequireArgumentCount(const TCall& aCall, std::size_t aExpected, std::size_t aGiven) {
  if (aExpected != aGiven) {
    throw EArgumentError(aCall.Name() + " takes " + std::to_string(aExpected) + " argument" + (aExpected == 1 ? "" : "s") +
                         ", got " + std::to_string(aGiven));
  }
}

// The arguments the JSON body adds to those of the path: an array in order,
// or an object naming each remaining parameter.
void AddBodyArguments(const TCall& aCall, const std::vector<TParameterDescriptor>& aParameters,
                      std::string_view aBody, std::vector<json::value>& aArguments) {
  json::value body = ParseRequestJson(aBody, "The request body");
  if (json::array* array = body.if_array()) {
    RequireArgumentCount(aCall, aParameters.size(), aArguments.size() + array->size());
    for (auto& element : *array) aArguments.push_back(std::move(element));
    return;
  }
  json::object* object = body.if_object();
  if (object == nullptr) {
    throw EMalformedRequest("The body of a REST call is a JSON array of arguments or an object of named arguments");
  }
  const std::size_t fromPath = aArguments.size();
  for (std::size_t index = fromPath; index < aParameters.size(); ++index) {
    json::value* argument = object->if_contains(aParameters[index].Name);
    if (argument == nullptr) {
      throw EArgumentError(aCall.Name() + ": the body names no argument \"" + aParameters[index].Name + "\"");
    }
    aArguments.push_back(std::move(*argument));
  }
  if (object->size() != aArguments.size() - fromPath) {
    for (const auto& member : *object) {
      bool remaining = false;
      for (std::size_t index = fromPath; index < aParameters.size(); ++index) {
        remaining = remaining || aParameters[index].Name == member.key();
      }
      if (!remaining) {
        throw EArgumentError(aCall.Name() + " has no parameter " + Quoted(member.key()) + " left to take from the body");
      }
    }
  }
}

void SetResultResponse(TWebResponse& aResponse, const TMethodDescriptor& aMethod, const json::value& aResult) {
  aResponse.StatusCode = 200;
  aResponse.ContentType = "application/json";
  aResponse.Content = "{\"result\":[";
  if (aMethod.ResultType != TValueType::Void) aResponse.Content += json::serialize(aResult);
  aResponse.Content += "]}";
}

void SetMethodNotAllowed(TWebResponse& aResponse, std::string_view aMethod, std::string_view aPath,
                         std::string aAllowed) {
  const std::string message = std::string(aMethod) + " is not served on " + std::string(aPath) + "; use " + aAllowed;
  SetErrorResponse(aResponse, EMethodNotAllowed(message, std::move(aAllowed)));
}

std::shared_ptr<TSession> SessionOf(const TWebRequest& aRequest, TWebResponse& aResponse) {
  auto session = TSessionManager::Instance().FindOrCreate(aRequest.GetHeader(THTTPMethodDispatcher::SessionHeader));
  aResponse.SetCustomHeader(std::string(THTTPMethodDispatcher::SessionHeader), session->GetId());
  aResponse.SetCustomHeader("access-control-expose-headers", std::string(THTTPMethodDispatcher::SessionHeader));
  return session;
}

std::uint64_t HandleOf(const json::array& aParameters, std::string_view aTunnelMethod) {
  if (aParameters.empty()) {
    throw EMalformedRequest("A tunnel \"" + std::string(aTunnelMethod) + "\" takes the command handle as its first parameter");
  }
  const json::value& handle = aParameters.front();
  if (handle.is_int64() && handle.get_int64() > 0) return static_cast<std::uint64_t>(handle.get_int64());
  if (handle.is_uint64()) return handle.get_uint64();
  throw EMalformedRequest("A command handle is a positive integer, got " + json::serialize(handle));
}

}  // namespace

bool THTTPMethodDispatcher::DispatchRequest(TWebRequest& aRequest, TWebResponse& aResponse) {
  std::string_view path = aRequest.PathInfo;
  if (!path.starts_with('/') || path.substr(1, FServerContext.size()) != FServerContext) return false;
  const std::string_view inContext = path.substr(1 + FServerContext.size());
  const bool isREST = inContext.starts_with(FRESTContext);
  if (!isREST && inContext != TunnelPath) return false;
  if (aRequest.Method == "OPTIONS") {
    ServePreflight(aResponse);
  } else if (isREST) {
    ServeREST(aRequest, inContext.substr(FRESTContext.size()), aResponse);
  } else {
    ServeTunnel(aRequest, aResponse);
  }
  return true;
}

void THTTPMethodDispatcher::ServePreflight(TWebResponse& aResponse) const {
  aResponse.StatusCode = 204;
  aResponse.ContentType.clear();
  aResponse.Content.clear();
  aResponse.SetCustomHeader("access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS");
  aResponse.SetCustomHeader("access-control-allow-headers", "Content-Type, " + std::string(SessionHeader));
  aResponse.SetCustomHeader("access-control-max-age", "600");
  if (FCorsSettings.AllowCredentials) aResponse.SetCustomHeader("access-control-allow-credentials", "true");
}

void THTTPMethodDispatcher::ServeREST(const TWebRequest& aRequest, std::string_view aCall, TWebResponse& aResponse) {
  const std::string_view verb = aRequest.Method;
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE") {
    return SetMethodNotAllowed(aResponse, verb, aRequest.PathInfo, "GET, POST, PUT, DELETE or OPTIONS");
  }
  const std::size_t classEnd = aCall.find('/');
  if (classEnd == std::string_view::npos) {
    throw ENotFound("A REST call names a server class and a method: /" + FServerContext + FRESTContext +
                    "<Class>/<Method>[/<argument>...]");
  }
  const std::string_view className = aCall.substr(0, classEnd);
  std::string_view rest = aCall.substr(classEnd + 1);
  const std::size_t methodEnd = rest.find('/');
  const std::string_view methodName = rest.substr(0, methodEnd);

  TServerClass* serverClass = FServer->GetMethodProvider().GetClassInfo(className);
  if (serverClass == nullptr) throw EServerClassNotFound("No server class named " + Quoted(className) + " is registered");
  const TServerClassDescriptor& implementingClass = serverClass->GetImplementingClass();
  const TMethodDescriptor* method = implementingClass.FindMethod(methodName);
  if (method == nullptr) {
    throw ENotFound("Server class " + implementingClass.ClassName + " has no method " + Quoted(methodName));
  }

  const TCall call{implementingClass, *method};
  std::vector<json::value> arguments;
  arguments.reserve(method->Parameters.size());
  if (methodEnd != std::string_view::npos) {
    std::string_view segments = rest.substr(methodEnd + 1);
    for (;;) {
      const std::size_t segmentEnd = segments.find('/');
      if (arguments.size() == method->Parameters.size()) {
        // Count the rest only to tell the client how many it sent.
        std::size_t given = arguments.size() + 1;
        for (char character : segments) given += character == '/' ? 1 : 0;
        RequireArgumentCount(call, method->Parameters.size(), given);
      }
      arguments.push_back(PathArgument(call, method->Parameters[arguments.size()],
                                       PercentDecoded(segments.substr(0, segmentEnd))));
      if (segmentEnd == std::string_view::npos) break;
      segments = segments.substr(segmentEnd + 1);
    }
  }
  if (!aRequest.Body.empty()) {
    AddBodyArguments(call, method->Parameters, aRequest.Body, arguments);
  }
  RequireArgumentCount(call, method->Parameters.size(), arguments.size());

  const std::shared_ptr<TSession> session = SessionOf(aRequest, aResponse);
  SetResultResponse(aResponse, *method, FServer->Call(*session, implementingClass, *method, arguments));
}

void THTTPMethodDispatcher::ServeTunnel(const TWebRequest& aRequest, TWebResponse& aResponse) {
  if (aRequest.Method != "POST") return SetMethodNotAllowed(aResponse, aRequest.Method, aRequest.PathInfo, "POST");
  json::value body = ParseRequestJson(aRequest.Body, "The tunnel request body");
  json::object* call = body.if_object();
  if (call == nullptr) throw EMalformedRequest("A tunnel request is a JSON object {\"method\": ..., \"params\": [...]}");
  const json::value* methodValue = call->if_contains("method");
  if (methodValue == nullptr || !methodValue->is_string()) {
    throw EMalformedRequest("A tunnel request needs \"method\": \"prepare\", \"execute\" or \"close\"");
  }
  const std::string_view tunnelMethod = methodValue->get_string();
  json::value* paramsValue = call->if_contains("params");
  json::array* params = paramsValue == nullptr ? nullptr : paramsValue->if_array();
  if (params == nullptr) throw EMalformedRequest("A tunnel request needs \"params\" as a JSON array");

  if (EqualsIgnoringCase(tunnelMethod, "prepare")) {
    if (params->size() < 4) {
      throw EMalformedRequest("A tunnel \"prepare\" takes [<id>, <reserved>, \"AppServer.ServerMethod\", "
                              "\"<Class>.<Method>\"]");
    }
    if (JsonText(&(*params)[2]) != ServerMethodCommand) {
      throw EMalformedRequest("Only commands of type \"AppServer.ServerMethod\" can be prepared, not " +
                              Quoted(JsonText(&(*params)[2])));
    }
    const std::string target = JsonText(&(*params)[3]);
    const std::size_t dot = target.find('.');
    if (dot == std::string::npos || dot == 0) {
      throw EMalformedRequest("A server method is named \"<Class>.<Method>\", not " + Quoted(target));
    }
    const std::string_view className = std::string_view(target).substr(0, dot);
    TServerClass* serverClass = FServer->GetMethodProvider().GetClassInfo(className);
    if (serverClass == nullptr) throw EServerClassNotFound("No server class named " + Quoted(className) + " is registered");
    const TServerClassDescriptor& implementingClass = serverClass->GetImplementingClass();
    const TMethodDescriptor* method = implementingClass.FindMethod(std::string_view(target).substr(dot + 1));
    if (method == nullptr) {
      throw ENotFound("Server class " + implementingClass.ClassName + " has no method " +
                      Quoted(std::string_view(target).substr(dot + 1)));
    }
    const std::shared_ptr<TSession> session = SessionOf(aRequest, aResponse);
    const std::uint64_t handle = session->AddCommand({&implementingClass, method});
    json::array parameters;
    for (const auto& parameter : method->Parameters) {
      parameters.push_back(json::object{{"name", parameter.Name}, {"type", ValueTypeName(parameter.Type)}});
    }
    const json::object command{{"handle", handle},
                               {"method", TCall{implementingClass, *method}.Name()},
                               {"parameters", std::move(parameters)},
                               {"resultType", ValueTypeName(method->ResultType)}};
    aResponse.StatusCode = 200;
    aResponse.ContentType = "application/json";
    aResponse.Content = "{\"result\":[" + json::serialize(command) + "]}";
  } else if (EqualsIgnoringCase(tunnelMethod, "execute")) {
    const std::uint64_t handle = HandleOf(*params, "execute");
    const std::shared_ptr<TSession> session = SessionOf(aRequest, aResponse);
    const TPreparedCommand command = session->FindCommand(handle);
    const std::span<const json::value> arguments(params->data() + 1, params->size() - 1);
    RequireArgumentCount(TCall{*command.ServerClass, *command.Method}, command.Method->Parameters.size(),
                         arguments.size());
    SetResultResponse(aResponse, *command.Method, FServer->Call(*session, *command.ServerClass, *command.Method, arguments));
  } else if (EqualsIgnoringCase(tunnelMethod, "close")) {
    const std::uint64_t handle = HandleOf(*params, "close");
    SessionOf(aRequest, aResponse)->RemoveCommand(handle);
    aResponse.StatusCode = 200;
    aResponse.ContentType = "application/json";
    aResponse.Content = "{\"result\":[]}";
  } else {
    throw EMalformedRequest("Unknown tunnel method " + Quoted(tunnelMethod) + "; use prepare, execute or close");
  }
}
