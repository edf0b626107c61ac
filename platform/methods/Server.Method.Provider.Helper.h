// Adds a server class to a method provider of a server that is already
// running; from then on the provider finds it by name.
#pragma once

class TServerClass;
class TServerMethodProvider;

struct TServerMethodProviderHelper {
  // Registers aServerClass under the name of its implementing class, asking
  // for that class now (its get-class event runs here, on the caller's
  // thread). Raises what the event raises, EServerClassNotFound when it
  // supplies no class, and EAppServerError when the name is taken.
  static void AddServerClass(TServerMethodProvider& aProvider, TServerClass& aServerClass);
};
