// The JSON tunnel: POST /<server context>tunnel with the body
// {"method": "prepare" | "execute" | "close", "params": [...]}, the method
// compared without regard to case. A client prepares a server method once,
// executes it by the handle that prepare gave as often as it likes, and
// closes the handle; handles belong to the session that prepared them.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/Web.Contract.h"
#include "platform/methods/HTTP.Method.Call.h"

class TMethodServer;

// The tunnel's path below the server context.
inline constexpr std::string_view TunnelPath = "tunnel";
// The verbs the tunnel serves.
inline constexpr std::string_view TunnelVerbs = "POST, OPTIONS";
// The tunnel method that prepares a server method.
inline constexpr std::string_view TunnelPrepare = "prepare";
// The one command type that a prepare accepts.
inline constexpr std::string_view ServerMethodCommand = "AppServer.ServerMethod";

// A tunnel request body, read once: the module's before-dispatch handler
// derives the server class of a prepare from it, and the tunnel serves it.
// Reading it never raises; what the body lacks is raised by the getters.
// Its values live in memory of the call's own, a small body's in a block
// inside it, and go with it: what is kept beyond the call is copied out.
class TTunnelCall {
 public:
  explicit TTunnelCall(std::string_view aBody);
  TTunnelCall(const TTunnelCall&) = delete;
  TTunnelCall& operator=(const TTunnelCall&) = delete;

  // False when the body is empty, is no acceptable JSON, or names a member
  // of its object twice (which of the two a proxy in front reads is open).
  bool IsJson() const { return FRefusal.empty(); }
  // The body's object. Raises EMalformedRequest when IsJson is false
  // (saying why) or the body is JSON of another kind.
  const boost::json::object& GetEnvelope() const;
  // Member "params" of the envelope; nullptr when it has none. Raises
  // EMalformedRequest, as GetEnvelope does, or when "params" is no array.
  const boost::json::array* FindParams() const;

 private:
  // Room for the values of a request such as an execute with a few
  // arguments, so that reading it needs no allocation of its own.
  alignas(std::max_align_t) unsigned char FBlock[512];
  boost::json::monotonic_resource FMemory{FBlock, sizeof FBlock};
  // After its memory, so destroyed before it.
  boost::json::value FBody = boost::json::value(boost::json::storage_ptr(&FMemory));
  std::string FRefusal;  // why the body is refused; empty when it is not
};

// What the params of a prepare, [<id>, <reserved>, <command type>,
// "<Class>.<Method>"], name: the text of the last two.
struct TPrepareTarget {
  std::string CommandType;
  std::string Target;
};
// nullopt when aParams holds fewer than four values.
std::optional<TPrepareTarget> PrepareTargetOf(const boost::json::array& aParams);

// Serves aCall, the tunnel call read from aRequest's body. Raises
// EMalformedRequest for a call of the wrong shape, EServerClassNotFound or
// ENotFound for names and handles that are not served, EArgumentError for
// arguments that do not fit, and passes on what the method raises; a verb
// other than POST is answered with 405. aCalled is set once the call names
// a served method (by name or by its command's handle).
void ServeTunnelCall(TMethodServer& aServer, const TWebRequest& aRequest, const TTunnelCall& aCall,
                     TWebResponse& aResponse, std::optional<TCall>& aCalled);

// For a "prepare" of "AppServer.ServerMethod": the server class it names,
// its fourth parameter up to the first "."; empty for any other call and
// for a body that is no JSON. Raises EMalformedRequest when the body or its
// "params" is JSON of the wrong kind.
std::string PreparedClassOf(const TTunnelCall& aCall);

// Whether any origin may read the answer to the tunnel call in aRequest's
// body: a prepare that names a server class (with any verb, as the class is
// registered for it), and an execute or close sent with POST.
bool IsCrossOriginTunnelCall(const TWebRequest& aRequest) noexcept;
