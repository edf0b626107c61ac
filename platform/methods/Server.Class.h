// A server class as the method server sees it: a named entry attached to one
// method server, whose implementing class is asked for through its get-class
// event the first time the server needs it, and kept from then on.
#pragma once

#include <functional>

#include "contracts/Component.h"
#include "framework/Server.Class.Descriptor.h"

class TMethodServer;

class TServerClass : public TComponent {
 public:
  // (server class, implementing class to fill in). Leaving it nullptr means
  // the server class has no implementation.
  using TGetClassEvent = std::function<void(TServerClass& aServerClass, const TServerClassDescriptor*& aImplementingClass)>;

  TServerClass() = default;
  // Leaves its server's method provider, so the provider never holds a
  // server class that is gone.
  ~TServerClass() override;
  TServerClass(const TServerClass&) = delete;
  TServerClass& operator=(const TServerClass&) = delete;

  void SetServer(TMethodServer* aServer) { FServer = aServer; }
  TMethodServer* GetServer() const { return FServer; }
  void SetOnGetClass(TGetClassEvent aEvent) { FOnGetClass = std::move(aEvent); }

  // Raises the get-class event on the first call and keeps its answer; later
  // calls never raise the event again. An error from the event propagates
  // and the event is asked again next time. Raises EServerClassNotFound when
  // the event supplied no class.
  const TServerClassDescriptor& GetImplementingClass();

 private:
  TMethodServer* FServer = nullptr;
  TGetClassEvent FOnGetClass;
  const TServerClassDescriptor* FImplementingClass = nullptr;
  bool FAsked = false;
};
