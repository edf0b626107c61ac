// What the host relies on from the framework's catalog of server classes.
// The catalog maps a server class name to a factory; a factory creates a
// reference that reports the class implementing the server methods.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TServerClassDescriptor;  // the implementing class, described by the framework

// A reference created by the catalog for one server class name. Holding it
// keeps nothing alive but itself; the package that registered the class stays
// loaded for as long as its package loader is held.
class IServerMethods {
 public:
  virtual ~IServerMethods() = default;
  // The server class name this reference was created for.
  virtual const std::string& GetServerClassName() const = 0;
  // The class that implements the server methods. Never fails.
  virtual const TServerClassDescriptor& GetImplementingClass() const = 0;
};

// One registration in the catalog.
class IServerMethodFactory {
 public:
  virtual ~IServerMethodFactory() = default;
  virtual const TServerClassDescriptor& GetDescriptor() const = 0;
  virtual std::shared_ptr<IServerMethods> CreateServerMethods() const = 0;
};

// A loaded catalog package. Its registrations stay in the catalog while the
// loader is held; releasing it removes them and then unloads the package.
class IPackageLoader {
 public:
  virtual ~IPackageLoader() = default;
  virtual const std::string& GetPath() const = 0;
  // The server class names this package registered, in registration order.
  virtual const std::vector<std::string>& GetServerClassNames() const = 0;
};
