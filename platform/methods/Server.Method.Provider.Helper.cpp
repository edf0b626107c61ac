/*
 * Resolves the implementing class before touching the provider, so a failing get-class event
 * registers nothing.
 */
#include "platform/methods/Server.Method.Provider.Helper.h"

#include "platform/methods/Method.Server.h"
#include "platform/methods/Server.Class.h"

void TServerMethodProviderHelper::AddServerClass(TServerMethodProvider& aProvider, TServerClass& aServerClass) {
  aProvider.Add(aServerClass.GetImplementingClass().ClassName, aServerClass);
}
