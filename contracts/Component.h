// Component classes: a class of component that the platform can instantiate,
// named and constructible without arguments. The main window class, the
// service module class and the web module class are all component classes;
// a run mode is chosen partly from a component class's name.
#pragma once

#include <memory>
#include <string_view>

// The root of every component the platform creates from a component class.
class TComponent {
 public:
  virtual ~TComponent() = default;
};

// A reference to a class of component. Instances are compile-time constants
// (see ComponentClassOf), passed around as `const TComponentClass*`, where
// nullptr means "none".
struct TComponentClass {
  std::string_view ClassName;
  std::unique_ptr<TComponent> (*Create)();
};

template <class T>
constexpr TComponentClass ComponentClassOf(std::string_view aClassName) {
  return TComponentClass{aClassName, []() -> std::unique_ptr<TComponent> { return std::make_unique<T>(); }};
}
