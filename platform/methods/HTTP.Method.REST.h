// REST calls: GET, POST, PUT or DELETE on
// /<server context><REST context><Class>/<Method>[/<argument>...], all four
// alike. Each path segment after the method is one argument, in parameter
// order, split on "/" before it is percent-decoded, so that "%2F" stays
// inside its argument; a JSON body supplies the arguments that remain, as an
// array in order or as an object naming each.
#pragma once

#include <optional>
#include <string_view>

#include "contracts/Web.Contract.h"
#include "platform/methods/HTTP.Method.Call.h"

class TMethodServer;

// The verbs a REST path serves, as Allow lists them: the four that call, and
// the preflight.
inline constexpr std::string_view RESTVerbs = "GET, POST, PUT, DELETE, OPTIONS";

// Serves the REST call whose path is aRESTPath ("/appserver/rest/") followed
// by "<Class>/<Method>...". Raises EMalformedRequest or EArgumentError for
// arguments that do not fit, EServerClassNotFound or ENotFound for names
// that are not served, and passes on what the method raises; a verb that is
// not served is answered with 405. aCalled is set once the path names a
// served method, before its arguments are read.
void ServeRESTCall(TMethodServer& aServer, const TWebRequest& aRequest, std::string_view aRESTPath,
                   TWebResponse& aResponse, std::optional<TCall>& aCalled);
