/*
 * Builds the OpenAPI document by walking the catalog and turning each class descriptor into paths.
 * AddServerClass filters out names that no path can hold and adds a GET and a POST operation per
 * method through OperationOf, which draws parameters, request body and responses from the same
 * TMethodDescriptor. The pieces shared by the operations, such as the session header and the error
 * answers, stand once in ComponentsOf and are reached by reference. The ErrorAnswers table feeds
 * both sides, so a response reference and the component it points to take their name from the same
 * row.
 */
#include "platform/methods/HTTP.Method.Description.h"

#include <boost/json.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

#include "framework/Catalog.h"
#include "framework/Json.Writer.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "platform/methods/HTTP.Method.Dispatcher.h"
#include "platform/web/Web.Errors.h"

namespace json = boost::json;

namespace {

// The error answers of a call, each under the status the web layer gives
// its kind. MalformedRequest stands for InvalidArgument too: both are 400.
struct TErrorAnswer {
  TErrorKind Kind;
  std::string_view Name;  // under components/responses
  std::string_view Description;
  bool OfEveryCall;  // false: a call by GET or POST never gets it
  bool InSession;    // the call ran in a session, and the answer names it
};
// ResponsesOf keys its answers by status, so of two rows with OfEveryCall and the same status the
// later would replace the earlier.
constexpr TErrorAnswer ErrorAnswers[] = {
    {TErrorKind::MalformedRequest, "BadRequest",
     "The arguments do not fit the method's parameters (count or type), a path escape or the JSON body is malformed, "
     "or the HTTP server refused the request as malformed",
     true, true},
    {TErrorKind::NotFound, "NotFound", "No server class or method of that name is served", true, false},
    {TErrorKind::MethodNotAllowed, "MethodNotAllowed", "The verb is not one the path serves; Allow lists those it does",
     false, false},
    {TErrorKind::Internal, "MethodFailed", "The method raised an error; the error is its message", true, true},
    {TErrorKind::Unavailable, "Unavailable",
     "The server is stopping or not serving yet, this client already has its share of calls running "
     "(with Retry-After), or the host drains and starts no new session (with Retry-After and Connection: close)",
     true, false},
};

// Gives a reference such as "#/components/responses/NotFound"; it resolves only if ComponentsOf
// adds a member of that name to that section.
std::string ComponentReference(std::string_view aSection, std::string_view aName) {
  return "#/components/" + std::string(aSection) + "/" + std::string(aName);
}

// An integer of aType: its range, and the format that the OpenAPI format
// registry names for it ("int8" to "uint64").
json::object IntegerSchemaOf(TIntegerType aType) {
  json::object schema{{"type", "integer"},
                      {"format", (aType.Signed ? "int" : "uint") + std::to_string(aType.Bits)}};
  if (aType.Signed) {
    // Computed in unsigned arithmetic, so 64 bits work too: 1 << 63 less 1 is the largest
    // std::int64_t. For 8 bits it is 128 - 1 = 127.
    const std::int64_t maximum = static_cast<std::int64_t>((std::uint64_t{1} << (aType.Bits - 1)) - 1);
    // Negating first and then subtracting keeps within range: for 8 bits -127 - 1 = -128, and for
    // 64 bits the smallest std::int64_t is reached without overflow.
    schema["minimum"] = -maximum - 1;
    schema["maximum"] = maximum;
  } else {
    schema["minimum"] = 0;
    // A shift by 64 is undefined for a 64-bit value, so the full width takes all bits set instead;
    // 8 bits give 256 - 1 = 255.
    schema["maximum"] = aType.Bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << aType.Bits) - 1;
  }
  return schema;
}

// The JSON Schema of a value of aType, as JSON carries it; an integer
// result is described as a 64-bit one.
json::object SchemaOf(TValueType aType, TIntegerType aInteger = {}) {
  // The integer type counts for Integer alone. Void leaves the switch and is described as null,
  // though ResultSchemaOf handles a void result itself and does not ask.
  switch (aType) {
    case TValueType::Bool: return {{"type", "boolean"}};
    case TValueType::Integer: return IntegerSchemaOf(aInteger);
    case TValueType::Double: return {{"type", "number"}, {"format", "double"}};
    case TValueType::String: return {{"type", "string"}};
    case TValueType::Json: return {};  // any JSON value
    case TValueType::Void: break;
  }
  return {{"type", "null"}};
}

// {"result":[<value>]}, or {"result":[]} for a method without result.
json::object ResultSchemaOf(const TMethodDescriptor& aMethod) {
  json::object values{{"type", "array"}};
  if (aMethod.ResultType == TValueType::Void) {
    values["maxItems"] = 0;
  } else {
    // One typed element and both limits at 1: prefixItems by itself would also admit an empty or a
    // longer array.
    values["prefixItems"] = json::array{SchemaOf(aMethod.ResultType)};
    values["minItems"] = 1;
    values["maxItems"] = 1;
  }
  return {{"type", "object"}, {"properties", {{"result", values}}}, {"required", json::array{"result"}}};
}

// One path segment: converted to the parameter's type, or for json parsed
// as JSON text, which is what a parameter with content says.
json::object PathParameterOf(const TParameterDescriptor& aParameter) {
  json::object parameter{{"name", aParameter.Name}, {"in", "path"}, {"required", true}};
  // OpenAPI lets a parameter have either schema or content, not both, hence the two branches.
  if (aParameter.Type == TValueType::Json) {
    parameter["content"] = {{"application/json", {{"schema", json::object()}}}};
  } else {
    parameter["schema"] = SchemaOf(aParameter.Type, aParameter.Integer);
  }
  return parameter;
}

// An object naming each parameter once, and nothing else.
json::object RequestBodyOf(const TMethodDescriptor& aMethod) {
  json::object properties;
  json::array required;
  for (const auto& parameter : aMethod.Parameters) {
    properties[parameter.Name] = SchemaOf(parameter.Type, parameter.Integer);
    required.emplace_back(parameter.Name);
  }
  // No extra names and none missing, as AddBodyArguments demands of an object body when the path
  // holds no arguments.
  const json::object schema{
      {"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}};
  return {{"required", true}, {"content", {{"application/json", {{"schema", schema}}}}}};
}

json::object ResponsesOf(const TMethodDescriptor& aMethod) {
  json::object responses{
      {"200",
       {{"description", "The method ran; the result holds what it returned"},
        {"headers", {{SessionHeader, {{"$ref", ComponentReference("headers", "Session")}}}}},
        {"content", {{"application/json", {{"schema", ResultSchemaOf(aMethod)}}}}}}}};
  for (const TErrorAnswer& answer : ErrorAnswers) {
    if (answer.OfEveryCall) {
      responses[std::to_string(HTTPStatusOf(answer.Kind))] = {{"$ref", ComponentReference("responses", answer.Name)}};
    }
  }
  return responses;
}

// Where the arguments go depends on aPost: for GET each is a path parameter in declared order, for
// POST they are members of the body. The session header is a parameter of both.
json::object OperationOf(const TServerClassDescriptor& aClass, const TMethodDescriptor& aMethod, bool aPost) {
  json::array parameters;
  if (!aPost) {
    for (const auto& parameter : aMethod.Parameters) parameters.push_back(PathParameterOf(parameter));
  }
  parameters.push_back(json::object{{"$ref", ComponentReference("parameters", "Session")}});
  // "/" stands in no name that is described, so no two operations share an id.
  json::object operation{{"operationId", aClass.ClassName + "/" + aMethod.Name + (aPost ? ".post" : ".get")},
                         {"tags", json::array{aClass.ClassName}},
                         {"summary", aClass.ClassName + "." + aMethod.Name},
                         {"parameters", std::move(parameters)},
                         {"responses", ResponsesOf(aMethod)}};
  // A method without parameters gets no request body, since RequestBodyOf would mark an empty
  // object as required.
  if (aPost && !aMethod.Parameters.empty()) operation["requestBody"] = RequestBodyOf(aMethod);
  return operation;
}

// REST compares class and method names undecoded, so only a name made of
// characters that a path segment holds as they are can be called.
bool StandsInAPathSegment(std::string_view aName) {
  // An empty name is refused on its own, because all_of is true for an empty range. "Add" passes;
  // "Add/2" and "Add 2" do not, as pchars holds neither "/" nor a space.
  return !aName.empty() &&
         std::all_of(aName.begin(), aName.end(), [](char aChar) { return boost::urls::pchars(aChar); });
}

bool CanBePathParameters(const std::vector<TParameterDescriptor>& aParameters) {
  std::set<std::string_view> names;
  return std::all_of(aParameters.begin(), aParameters.end(), [&](const TParameterDescriptor& aParameter) {
    // The insert comes last and reports false for a name already in the set, so a repeated name
    // fails here. Braces would break the {name} template that AddServerClass writes.
    return !aParameter.Name.empty() && aParameter.Name.find_first_of("{}") == std::string::npos &&
           names.insert(aParameter.Name).second;
  });
}

// The reference holds until the next insertion into aPaths, which may move the members, so callers
// use it at once.
json::object& PathItem(json::object& aPaths, const std::string& aPath) {
  json::value& item = aPaths[aPath];
  // A path seen for the first time has a null value; one that already holds an operation is kept,
  // so get and post can share it.
  if (!item.is_object()) item.emplace_object();
  return item.as_object();
}

void AddServerClass(const TServerClassDescriptor& aClass, json::object& aPaths) {
  if (!StandsInAPathSegment(aClass.ClassName)) return;
  const std::string classPath =
      std::string("/").append(ServerContext).append(RESTContext).append(aClass.ClassName).append("/");
  for (const auto& method : aClass.Methods) {
    if (!StandsInAPathSegment(method.Name) || !CanBePathParameters(method.Parameters)) continue;
    const std::string postPath = classPath + method.Name;
    std::string getPath = postPath;
    // Add(a, b) of a class Math gets /appserver/rest/Math/Add/{a}/{b} for GET, while its POST
    // stays at /appserver/rest/Math/Add.
    for (const auto& parameter : method.Parameters) getPath += "/{" + parameter.Name + "}";
    // A method without parameters has one path for both.
    PathItem(aPaths, getPath)["get"] = OperationOf(aClass, method, false);
    PathItem(aPaths, postPath)["post"] = OperationOf(aClass, method, true);
  }
}

json::object ComponentsOf() {
  // 128 random bits as hex, then the host's route when it has one.
  const json::object sessionId{{"type", "string"}, {"pattern", "^[0-9a-f]{32}(\\.[A-Za-z0-9_-]{1,64})?$"}};
  const json::object error{{"$ref", ComponentReference("schemas", "Error")}};
  json::object responses;
  // Each row gets a component, those without OfEveryCall too, so MethodNotAllowed is described
  // although no operation refers to it.
  for (const TErrorAnswer& answer : ErrorAnswers) {
    json::object response{{"description", answer.Description},
                          {"content", {{"application/json", {{"schema", error}}}}}};
    json::object headers;
    if (answer.InSession) headers[SessionHeader] = {{"$ref", ComponentReference("headers", "Session")}};
    if (answer.Kind == TErrorKind::MethodNotAllowed) {
      headers["Allow"] = {{"description", "The verbs the path serves"}, {"schema", {{"type", "string"}}}};
    }
    if (answer.Kind == TErrorKind::Unavailable) {
      headers["Retry-After"] = {{"description", "Seconds to wait, when the client had its share of calls running "
                                                 "or the host drains"},
                                {"schema", {{"type", "integer"}}}};
    }
    response["headers"] = std::move(headers);
    responses[answer.Name] = std::move(response);
  }
  return {
      {"parameters",
       {{"Session",
         {{"name", SessionHeader},
          {"in", "header"},
          {"required", false},
          {"description",
           "The session to call in, as an earlier answer gave it; without it, or with an unknown or expired id, "
           "the call runs in a new session"},
          {"schema", {{"type", "string"}}}}}}},
      {"headers",
       {{"Session",
         {{"description", "The session the call ran in; send it back to stay in it"}, {"schema", sessionId}}}}},
      {"schemas",
       {{"Error",
         {{"type", "object"}, {"properties", {{"error", {{"type", "string"}}}}}, {"required", json::array{"error"}}}}}},
      {"responses", std::move(responses)}};
}

}  // namespace

std::string OpenAPIDocumentOf(const TServerMethodFactory& aCatalog) {
  json::object paths;
  // Fills paths through the reference it captures, so the walk has to finish before paths is moved
  // into the document.
  aCatalog.ForEach([&](const std::string&, const IServerMethodFactory& aFactory) {
    AddServerClass(aFactory.GetDescriptor(), paths);
  });
  const json::object document{
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "Varn Application Server"},
        {"version", APPSERVER_VERSION},
        {"license", {{"name", "Proprietary"}}},
        {"description",
         "The server classes and methods of the catalog packages this host loaded, as REST calls. PUT and DELETE "
         "call a method as GET and POST do; the JSON tunnel at /" +
             std::string(ServerContext) + "tunnel calls the same methods."}}},
      {"paths", std::move(paths)},
      {"components", ComponentsOf()}};
  return SerializeJson(document);
}
