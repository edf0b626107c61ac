/*
 * Asks for the implementing class once and detaches from the server on destruction.
 */
#include "platform/methods/Server.Class.h"

#include "framework/Errors.h"
#include "platform/methods/Method.Server.h"

TServerClass::~TServerClass() {
  if (FServer != nullptr) FServer->GetMethodProvider().Remove(*this);
}

const TServerClassDescriptor& TServerClass::GetImplementingClass() {
  if (!FAsked) {
    const TServerClassDescriptor* implementingClass = nullptr;
    if (FOnGetClass) FOnGetClass(*this, implementingClass);
    FImplementingClass = implementingClass;
    // Reached only when the event returned. A nullptr answer is kept too, so later calls raise
    // without asking again.
    FAsked = true;
  }
  if (FImplementingClass == nullptr) {
    throw EServerClassNotFound("A server class has no implementing class: its get-class event supplied none");
  }
  return *FImplementingClass;
}
