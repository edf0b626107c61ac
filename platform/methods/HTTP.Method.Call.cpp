/*
 * Turns a named server method into a finished HTTP answer, in steps that a protocol handler calls
 * in order. FindCall resolves the names to a TCall, SessionOf finds or opens the session and marks
 * the response with it, RequireArgumentCount checks the arguments, and CallAndAnswer checks their
 * text, runs the method and writes the result. Each refusal is an exception, raised before the
 * method runs or before its result is written, and is left for the caller to turn into an error
 * answer.
 */
#include "platform/methods/HTTP.Method.Call.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "framework/Errors.h"
#include "framework/Json.Writer.h"
#include "framework/Text.Quoted.h"
#include "platform/methods/Json.Reader.h"
#include "platform/methods/Method.Server.h"
#include "platform/methods/Server.Class.h"
#include "platform/methods/Session.Manager.h"
#include "platform/web/Web.Errors.h"

TCall FindCall(TMethodServer& aServer, std::string_view aClassName, std::string_view aMethodName) {
  TServerClass* serverClass = aServer.GetMethodProvider().GetClassInfo(aClassName);
  if (serverClass == nullptr)
    throw EServerClassNotFound("No server class named " + Quoted(aClassName, ClientTextLongest) + " is registered");
  // The TCall takes its name from the implementing class, not from aClassName.
  const TServerClassDescriptor& implementingClass = serverClass->GetImplementingClass();
  const TMethodDescriptor* method = implementingClass.FindMethod(aMethodName);
  if (method == nullptr) {
    throw ENotFound("Server class " + implementingClass.ClassName + " has no method " +
                    Quoted(aMethodName, ClientTextLongest));
  }
  // TCall holds references, so the descriptors must outlive it.
  return {implementingClass, *method};
}

void RequireArgumentCount(const TCall& aCall, std::size_t aGiven) {
  const std::size_t expected = aCall.Method.Parameters.size();
  if (expected != aGiven) {
    // With two parameters and three arguments this reads "takes 2 arguments, got 3"; a single
    // parameter drops the plural s.
    throw EArgumentError(aCall.Name() + " takes " + std::to_string(expected) + " argument" + (expected == 1 ? "" : "s") +
                         ", got " + std::to_string(aGiven));
  }
}

std::shared_ptr<TSession> SessionOf(TMethodServer& aServer, const TWebRequest& aRequest, TWebResponse& aResponse) {
  auto session = aServer.GetSessions().FindOrCreate(aRequest.GetHeader(SessionHeader), aRequest.ClientAddress);
  aResponse.SetCustomHeader(std::string(SessionHeader), session->GetId());
  aResponse.SetCustomHeader("access-control-expose-headers", std::string(SessionHeader));
  return session;
}

namespace {

// Text that is not UTF-8: the string (or member name) and the offset of its
// first ill-formed sequence.
using TInvalidText = std::optional<std::pair<std::string_view, std::size_t>>;

TInvalidText FindInvalidText(std::string_view aText) {
  const std::size_t at = FindInvalidUtf8(aText);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair(aText, at);
}

// The first text in aValue that is not UTF-8. A request's depth is bounded
// by the parser's limit, so the recursion is too.
TInvalidText FindInvalidText(const boost::json::value& aValue) {
  // Depth first, in the order the elements and members are held, with a member's name before its
  // value. The view returned points into aValue, so it lasts no longer than aValue does; numbers,
  // booleans and null hold no text.
  switch (aValue.kind()) {
    case boost::json::kind::string: return FindInvalidText(std::string_view(aValue.get_string()));
    case boost::json::kind::array:
      for (const auto& element : aValue.get_array()) {
        if (auto found = FindInvalidText(element)) return found;
      }
      return std::nullopt;
    case boost::json::kind::object:
      for (const auto& member : aValue.get_object()) {
        if (auto found = FindInvalidText(std::string_view(member.key()))) return found;
        if (auto found = FindInvalidText(member.value())) return found;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Relies on RequireArgumentCount having passed, since each argument's index also picks its
// parameter for the message.
void RequireUtf8Arguments(const TCall& aCall, const TCallArguments& aArguments) {
  for (std::size_t index = 0; index < aArguments.size(); ++index) {
    const std::string* text = std::get_if<std::string>(&aArguments[index]);
    const TInvalidText found =
        text ? FindInvalidText(std::string_view(*text)) : FindInvalidText(std::get<boost::json::value>(aArguments[index]));
    if (!found) continue;
    constexpr char hex[] = "0123456789ABCDEF";
    // The offending byte is shown in two hex digits: 0xE9 gives hex[14] and hex[9], "E9". The
    // position counts from 1, so offset 0 is reported as byte 1.
    const auto byte = static_cast<unsigned char>(found->first[found->second]);
    throw EArgumentError(aCall.Name() + ": parameter \"" + aCall.Method.Parameters[index].Name + "\" holds text that "
                         "is not UTF-8: byte " + std::to_string(found->second + 1) + (text ? "" : " of a string in it") +
                         " (0x" + hex[byte >> 4] + hex[byte & 15] +
                         ") starts no well-formed UTF-8 sequence; send text as UTF-8");
  }
}

}  // namespace

void CallAndAnswer(TMethodServer& aServer, TSession& aSession, const TCall& aCall, TCallArguments& aArguments,
                   TWebResponse& aResponse) {
  // Checked ahead of the call, so a refused argument leaves the method unrun.
  RequireUtf8Arguments(aCall, aArguments);
  const TMethodValue result = aServer.Call(aSession, aCall.Class, aCall.Method, {aArguments.data(), aArguments.size()});
  // Has to come before SetResultResponse, which sets status 200 at once; a string result has no
  // numbers to check.
  if (const auto* value = std::get_if<boost::json::value>(&result); value && !AllNumbersFinite(*value)) {
    throw EAppServerError(aCall.Name() + " returned a number that JSON cannot carry (an infinity or NaN)");
  }
  SetResultResponse(aResponse, aCall.Method.ResultType == TValueType::Void ? nullptr : &result);
}

void SetResultResponse(TWebResponse& aResponse, const TMethodValue* aResult) {
  constexpr std::string_view opening = "{\"result\":[";
  constexpr std::string_view closing = "]}";
  aResponse.StatusCode = 200;
  aResponse.ContentType = "application/json";
  std::string& content = aResponse.Content;
  content.assign(opening);
  // For "hi" the room is 11 + 2 + 2 + 2 = 17 bytes: opening, text, its quotes and closing. Escapes
  // need more, and then the string grows. A null aResult falls through both branches and leaves
  // the array empty.
  if (const std::string* text = aResult ? std::get_if<std::string>(aResult) : nullptr) {
    // Written straight into the answer, its room taken at once.
    content.reserve(opening.size() + text->size() + 2 + closing.size());
    AppendJsonString(content, *text);
  } else if (aResult != nullptr) {
    AppendJson(content, std::get<boost::json::value>(*aResult));
  }
  content.append(closing);
}

void RaiseMethodNotAllowed(const TWebRequest& aRequest, std::string_view aAllowed) {
  throw EMethodNotAllowed(aRequest.Method + " is not served on " + aRequest.PathInfo + "; use " + std::string(aAllowed),
                          std::string(aAllowed));
}
