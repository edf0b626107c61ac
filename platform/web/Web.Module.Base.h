// The base of every web module: a component that owns components, raises a
// before-dispatch event for each request and then offers the request to its
// dispatch targets in order. The web request handler gives a module to one
// request at a time, so a module's state needs no locks.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "contracts/Component.h"
#include "contracts/Web.Contract.h"

// Something that can serve requests on behalf of a module.
class IWebDispatchTarget {
 public:
  virtual ~IWebDispatchTarget() = default;
  // Serves the request when it is one of this target's and returns true;
  // returns false, leaving aResponse alone, when it is not. May raise: the
  // module turns the error into an error response.
  virtual bool DispatchRequest(TWebRequest& aRequest, TWebResponse& aResponse) = 0;
};

class TWebModuleBase : public TComponent {
 public:
  // (sender, request, response, handled). Setting handled to true answers
  // the request with the response as the handler left it.
  using TBeforeDispatchEvent =
      std::function<void(TWebModuleBase& aSender, TWebRequest& aRequest, TWebResponse& aResponse, bool& aHandled)>;

  TWebModuleBase() = default;
  // Frees the owned components, the newest first.
  ~TWebModuleBase() override;
  TWebModuleBase(const TWebModuleBase&) = delete;
  TWebModuleBase& operator=(const TWebModuleBase&) = delete;

  void SetBeforeDispatch(TBeforeDispatchEvent aEvent) { FBeforeDispatch = std::move(aEvent); }

  // Creates a component owned by this module; it lives as long as the module.
  template <class T, class... Args>
  T& CreateComponent(Args&&... aArguments) {
    auto component = std::make_unique<T>(std::forward<Args>(aArguments)...);
    T& result = *component;
    FComponents.push_back(std::move(component));
    if constexpr (std::is_base_of_v<IWebDispatchTarget, T>) FDispatchTargets.push_back(&result);
    return result;
  }

  // Serves one request on the calling thread: raises the before-dispatch
  // event, then offers the request to the dispatch targets. Never raises:
  // an error from either becomes an error response, and a request no
  // target serves gets 404.
  void Dispatch(TWebRequest& aRequest, TWebResponse& aResponse) noexcept;

 private:
  TBeforeDispatchEvent FBeforeDispatch;
  std::vector<std::unique_ptr<TComponent>> FComponents;
  std::vector<IWebDispatchTarget*> FDispatchTargets;
};
