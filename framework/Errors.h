// The error classes of the application server. Every failure is an exception
// whose message a user can act on: what failed, on what, and why. Each error
// carries a kind that says what went wrong in terms a client understands; the
// web layer answers each kind with one status (platform/web/Web.Errors.h).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "framework/Export.h"

enum class TErrorKind : std::uint8_t {
  Internal,          // the server or a method failed
  MalformedRequest,  // the request cannot be read the way the protocol needs
  InvalidArgument,   // the arguments do not fit the method's parameters
  NotFound,          // the request names something that does not exist
  MethodNotAllowed,  // the path does not serve the request's verb
  Unavailable,       // the server cannot serve now; a later request may succeed
};

// The base error class; everything the host and the framework raise derives
// from it. Its message is written for whoever gets it, a client included.
class APPSERVER_FRAMEWORK_API EAppServerError : public std::runtime_error {
 public:
  explicit EAppServerError(const std::string& aMessage) : EAppServerError(TErrorKind::Internal, aMessage) {}
  EAppServerError(TErrorKind aKind, const std::string& aMessage) : std::runtime_error(aMessage), FKind(aKind) {}

  TErrorKind GetKind() const noexcept { return FKind; }

 private:
  TErrorKind FKind;
};

// A client asked for a server class that no loaded package registered.
class APPSERVER_FRAMEWORK_API EServerClassNotFound : public EAppServerError {
 public:
  explicit EServerClassNotFound(const std::string& aMessage) : EAppServerError(TErrorKind::NotFound, aMessage) {}
};

// A method was called with the wrong number of arguments or with an argument
// of the wrong type. The request is at fault, not the method.
class APPSERVER_FRAMEWORK_API EArgumentError : public EAppServerError {
 public:
  explicit EArgumentError(const std::string& aMessage) : EAppServerError(TErrorKind::InvalidArgument, aMessage) {}
};
