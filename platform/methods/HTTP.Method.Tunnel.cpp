#include "platform/methods/HTTP.Method.Tunnel.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "contracts/Text.Case.h"
#include "framework/Json.Writer.h"
#include "framework/Text.Quoted.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/Json.Reader.h"
#include "platform/methods/Session.Manager.h"
#include "platform/web/Web.Errors.h"

namespace json = boost::json;

namespace {

std::uint64_t HandleOf(const json::array& aParams, std::string_view aTunnelMethod) {
  if (aParams.empty()) {
    throw EMalformedRequest("A tunnel \"" + std::string(aTunnelMethod) + "\" takes the command handle as its first parameter");
  }
  const json::value& handle = aParams.front();
  if (handle.is_int64() && handle.get_int64() > 0) return static_cast<std::uint64_t>(handle.get_int64());
  if (handle.is_uint64()) return handle.get_uint64();
  throw EMalformedRequest("A command handle is a positive integer, got " + SerializeJson(handle));
}

// params [<id>, <reserved>, "AppServer.ServerMethod", "<Class>.<Method>"]:
// keeps the method in the session and describes it.
void Prepare(TMethodServer& aServer, const TWebRequest& aRequest, const json::array& aParams, TWebResponse& aResponse,
             std::optional<TCall>& aCalled) {
  const std::optional<TPrepareTarget> target = PrepareTargetOf(aParams);
  if (!target) {
    throw EMalformedRequest("A tunnel \"prepare\" takes [<id>, <reserved>, \"" + std::string(ServerMethodCommand) +
                            "\", \"<Class>.<Method>\"]");
  }
  if (target->CommandType != ServerMethodCommand) {
    throw EMalformedRequest("Only commands of type \"" + std::string(ServerMethodCommand) + "\" can be prepared, not " +
                            Quoted(target->CommandType, ClientTextLongest));
  }
  const std::string_view name = target->Target;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0) {
    throw EMalformedRequest("A server method is named \"<Class>.<Method>\", not " + Quoted(name, ClientTextLongest));
  }
  const TCall& call = aCalled.emplace(FindCall(aServer, name.substr(0, dot), name.substr(dot + 1)));
  const std::uint64_t handle = SessionOf(aServer, aRequest, aResponse)->AddCommand({&call.Class, &call.Method});
  json::array parameters;
  for (const auto& parameter : call.Method.Parameters) {
    parameters.push_back(json::object{{"name", parameter.Name}, {"type", ValueTypeName(parameter.Type)}});
  }
  const TMethodValue command = json::value(json::object{{"handle", handle},
                                                        {"method", call.Name()},
                                                        {"parameters", std::move(parameters)},
                                                        {"resultType", ValueTypeName(call.Method.ResultType)}});
  SetResultResponse(aResponse, &command);
}

// params [<handle>, <argument>...]: runs the prepared method.
void Execute(TMethodServer& aServer, const TWebRequest& aRequest, const json::array& aParams, TWebResponse& aResponse,
             std::optional<TCall>& aCalled) {
  const std::uint64_t handle = HandleOf(aParams, "execute");
  const std::shared_ptr<TSession> session = SessionOf(aServer, aRequest, aResponse);
  const TPreparedCommand command = session->FindCommand(handle);
  const TCall& call = aCalled.emplace(TCall{*command.ServerClass, *command.Method});
  RequireArgumentCount(call, aParams.size() - 1);
  // Strings as their text, which is what a string parameter takes; other
  // values copied into the heap, out of the call's memory, as a method may
  // keep what it is given.
  TCallArguments arguments;
  arguments.reserve(aParams.size() - 1);
  for (auto argument = aParams.begin() + 1; argument != aParams.end(); ++argument) {
    if (const json::string* text = argument->if_string()) {
      arguments.emplace_back(std::in_place_type<std::string>, *text);
    } else {
      arguments.emplace_back(std::in_place_type<json::value>, *argument, json::storage_ptr());
    }
  }
  CallAndAnswer(aServer, *session, call, arguments, aResponse);
}

// params [<handle>]: forgets the prepared method.
void Close(TMethodServer& aServer, const TWebRequest& aRequest, const json::array& aParams, TWebResponse& aResponse,
           std::optional<TCall>& aCalled) {
  const std::uint64_t handle = HandleOf(aParams, "close");
  const std::shared_ptr<TSession> session = SessionOf(aServer, aRequest, aResponse);
  const TPreparedCommand command = session->FindCommand(handle);
  aCalled.emplace(TCall{*command.ServerClass, *command.Method});
  session->RemoveCommand(handle);
  SetResultResponse(aResponse, nullptr);
}

// One row of the dispatch table. The handlers share one signature so that ServeTunnelCall can call
// them all alike, which is why Close takes a server it does not use.
struct TTunnelMethod {
  std::string_view Name;
  void (*Serve)(TMethodServer& aServer, const TWebRequest& aRequest, const json::array& aParams,
                TWebResponse& aResponse, std::optional<TCall>& aCalled);
  // Whether any origin may read its answer, errors included: the execute
  // and close calls, so that a page on another origin can use what it
  // prepared. Whether a prepare's may depends on what it prepares.
  bool AnyOrigin;
};

constexpr TTunnelMethod TunnelMethods[] = {
    {TunnelPrepare, Prepare, false},
    {"execute", Execute, true},
    {"close", Close, true},
};

const TTunnelMethod* FindTunnelMethod(std::string_view aName) {
  const auto* found =
      std::find_if(std::begin(TunnelMethods), std::end(TunnelMethods),
                   [aName](const TTunnelMethod& aMethod) { return EqualsIgnoringCase(aMethod.Name, aName); });
  return found == std::end(TunnelMethods) ? nullptr : found;
}

// "\"prepare\", \"execute\" or \"close\"", for messages.
std::string TunnelMethodList() {
  std::string list;
  for (std::size_t index = 0; index < std::size(TunnelMethods); ++index) {
    // With three rows, index 1 is preceded by ", " and index 2, the last, by " or ".
    if (index > 0) list += index + 1 == std::size(TunnelMethods) ? " or " : ", ";
    list += "\"" + std::string(TunnelMethods[index].Name) + "\"";
  }
  return list;
}

}  // namespace

TTunnelCall::TTunnelCall(std::string_view aBody) {
  TRequestJson read = ReadRequestJson(aBody, {}, &FMemory);
  FBody = std::move(read.Value);
  FRefusal = std::move(read.Refusal);
  if (FRefusal.empty() && read.RepeatedMember) {
    FRefusal = "names " + Quoted(*read.RepeatedMember, ClientTextLongest) +
               " twice; each member of a tunnel request appears once";
  }
}

const json::object& TTunnelCall::GetEnvelope() const {
  // FRefusal is a predicate such as "is empty; it must be JSON", so it completes the sentence
  // begun here.
  if (!IsJson()) throw EMalformedRequest("The tunnel request body " + FRefusal);
  const json::object* envelope = FBody.if_object();
  if (envelope == nullptr) {
    throw EMalformedRequest("A tunnel request is a JSON object {\"method\": ..., \"params\": [...]}");
  }
  return *envelope;
}

const json::array* TTunnelCall::FindParams() const {
  // GetEnvelope raises first for a refused body, so nullptr means only that a proper object has no
  // params.
  const json::value* params = GetEnvelope().if_contains("params");
  if (params == nullptr) return nullptr;
  if (!params->is_array()) throw EMalformedRequest("\"params\" of a tunnel request must be a JSON array");
  return &params->get_array();
}

std::optional<TPrepareTarget> PrepareTargetOf(const json::array& aParams) {
  // The id and the reserved value are not looked at, and values past the fourth are ignored. An
  // object or array in place of either text comes back from JsonText as empty, which Prepare then
  // refuses as a wrong command type or name.
  if (aParams.size() < 4) return std::nullopt;
  return TPrepareTarget{JsonText(&aParams[2]), JsonText(&aParams[3])};
}

void ServeTunnelCall(TMethodServer& aServer, const TWebRequest& aRequest, const TTunnelCall& aCall,
                     TWebResponse& aResponse, std::optional<TCall>& aCalled) {
  if (aRequest.Method != "POST") RaiseMethodNotAllowed(aRequest, TunnelVerbs);
  const json::value* method = aCall.GetEnvelope().if_contains("method");
  if (method == nullptr || !method->is_string()) {
    throw EMalformedRequest("A tunnel request needs \"method\": " + TunnelMethodList());
  }
  const std::string_view name = method->get_string();
  const TTunnelMethod* found = FindTunnelMethod(name);
  if (found == nullptr) {
    throw EMalformedRequest("Unknown tunnel method " + Quoted(name, ClientTextLongest) + "; use " + TunnelMethodList());
  }
  const json::array* params = aCall.FindParams();
  if (params == nullptr) throw EMalformedRequest("A tunnel request needs \"params\" as a JSON array");
  found->Serve(aServer, aRequest, *params, aResponse, aCalled);
}

std::string PreparedClassOf(const TTunnelCall& aCall) {
  // The body is JSON from its first byte to its last; nothing else is read.
  if (!aCall.IsJson()) return {};
  if (!EqualsIgnoringCase(JsonText(aCall.GetEnvelope().if_contains("method")), TunnelPrepare)) return {};
  const json::array* params = aCall.FindParams();
  if (params == nullptr) return {};
  const std::optional<TPrepareTarget> target = PrepareTargetOf(*params);
  if (!target || target->CommandType != ServerMethodCommand) return {};
  return target->Target.substr(0, target->Target.find('.'));
}

bool IsCrossOriginTunnelCall(const TWebRequest& aRequest) noexcept {
  try {
    const TTunnelCall call(aRequest.Body);
    if (!call.IsJson()) return false;
    if (!PreparedClassOf(call).empty()) return true;
    const TTunnelMethod* found = FindTunnelMethod(JsonText(call.GetEnvelope().if_contains("method")));
    return aRequest.Method == "POST" && found != nullptr && found->AnyOrigin;
  } catch (...) {
    return false;  // a call of the wrong shape, which no origin is told about
  }
}
