// What REST calls and the tunnel share: the server method a request names,
// the session it runs in, and the answers written for it.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "contracts/Web.Contract.h"
#include "framework/Server.Class.Descriptor.h"

class TMethodServer;
class TSession;

// The request and response header that carries the session id.
inline constexpr std::string_view SessionHeader = "X-AppServer-Session";

// The method a request calls. Its qualified name is only built for messages,
// so a call that succeeds allocates none.
struct TCall {
  const TServerClassDescriptor& Class;
  const TMethodDescriptor& Method;
  std::string Name() const { return Class.ClassName + "." + Method.Name; }
};

// Method aMethodName of the server class registered in aServer as
// aClassName, both compared exactly. Raises EServerClassNotFound when no
// such class is registered and ENotFound when it has no such method.
TCall FindCall(TMethodServer& aServer, std::string_view aClassName, std::string_view aMethodName);

// The arguments of a call, read from a request. Most methods take a few,
// which then need no allocation of their own.
using TCallArguments = boost::container::small_vector<TMethodValue, 4>;

// Raises EArgumentError unless aCall takes aGiven arguments.
void RequireArgumentCount(const TCall& aCall, std::size_t aGiven);

// The session that the request's session header names, or a fresh one for
// the request's client, of the session manager that aServer is handed. The response carries its id and exposes the header
// to browser scripts, whatever the call then answers: a client learns its
// session from an error too.
std::shared_ptr<TSession> SessionOf(TMethodServer& aServer, const TWebRequest& aRequest, TWebResponse& aResponse);

// Runs aCall on aSession's instance and answers with what it returns.
// aArguments are moved from. Raises EArgumentError, naming the parameter,
// for an argument whose text (a string, or a string or member name inside a
// JSON value) is not UTF-8: a method never gets bytes it would pass on
// changed.
void CallAndAnswer(TMethodServer& aServer, TSession& aSession, const TCall& aCall, TCallArguments& aArguments,
                   TWebResponse& aResponse);

// 200 with {"result":[<aResult>]}, or {"result":[]} when aResult is nullptr.
void SetResultResponse(TWebResponse& aResponse, const TMethodValue* aResult);

// Raises EMethodNotAllowed (405, with an Allow header of aAllowed, a list
// such as "POST, OPTIONS") for a verb that the request's path does not serve.
[[noreturn]] void RaiseMethodNotAllowed(const TWebRequest& aRequest, std::string_view aAllowed);

// The longest client text a message quotes whole (Quoted).
constexpr std::size_t ClientTextLongest = 64;
