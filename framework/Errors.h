// The error classes of the application server. Every failure is an exception
// whose message a user can act on: what failed, on what, and why.
#pragma once

#include <stdexcept>
#include <string>

#include "framework/Export.h"

// The base error class; everything the host and the framework raise derives from it.
class APPSERVER_FRAMEWORK_API EAppServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A client asked for a server class that no loaded package registered.
class APPSERVER_FRAMEWORK_API EServerClassNotFound : public EAppServerError {
 public:
  using EAppServerError::EAppServerError;
};

// A method was called with the wrong number of arguments or with an argument
// of the wrong type. The request is at fault, not the method.
class APPSERVER_FRAMEWORK_API EArgumentError : public EAppServerError {
 public:
  using EAppServerError::EAppServerError;
};
