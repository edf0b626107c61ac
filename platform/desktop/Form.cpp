/*
 * Connects named events to handlers and checks the main form's class, with no toolkit code. A
 * form's constructor has the toolkit build its window, SetEventHandler accepts only names the
 * design can raise, and HandleEvent later runs what was attached. RunReportingErrors is the
 * barrier that keeps a handler's exceptions from its caller.
 */
#include "platform/desktop/Form.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "framework/Errors.h"

namespace {

// For a button Save that runs the action Store, Store is accepted and Save is refused.
bool HasEvent(const TFormDesign& aDesign, std::string_view aName) {
  const auto isAction = [aName](const TActionLayout& aAction) { return aAction.Name == aName; };
  // A button that runs an action raises the action's event, not one of its own.
  const auto isPlainButton = [aName](const TControlLayout& aControl) {
    const bool isButton = aControl.Kind == TControlKind::Button || aControl.Kind == TControlKind::ShieldButton;
    return aControl.Name == aName && isButton && aControl.Action.empty();
  };
  return std::ranges::any_of(aDesign.Actions, isAction) || std::ranges::any_of(aDesign.Controls, isPlainButton);
}

}  // namespace

std::unique_ptr<TForm> CreateMainForm(const TComponentClass* aFormClass, const TForm* aCurrentMainForm) {
  if (!aFormClass) throw EAppServerError("Cannot create the main window: no window class was given.");
  if (aCurrentMainForm)
    throw EAppServerError("Cannot create the main window \"" + std::string(aFormClass->ClassName) +
                          "\": the main window already exists.");
  std::unique_ptr<TComponent> component = aFormClass->Create();
  auto* form = dynamic_cast<TForm*>(component.get());
  if (!form)
    throw EAppServerError("Cannot create the main window \"" + std::string(aFormClass->ClassName) +
                          "\": the class is not a window class.");
  // component owns the object until the cast is known to have succeeded, so an object of a wrong
  // class is destroyed by the throw above.
  static_cast<void>(component.release());
  return std::unique_ptr<TForm>(form);
}

void RunReportingErrors(const std::function<void()>& aHandler,
                        const std::function<void(std::string_view aMessage)>& aReport) {
  try {
    aHandler();
  } catch (const std::exception& error) {
    // The text belongs to the exception, so aReport must copy it to keep it beyond this call.
    aReport(error.what());
  } catch (...) {
    aReport("An event handler failed with an unknown error.");
  }
}

// CreateFormWindow gets a form still under construction: FDesign is ready because it is declared
// before FWindow, but GetWindow is not usable yet.
TForm::TForm(const TFormDesign& aDesign) : FDesign(aDesign), FWindow(CreateFormWindow(*this)) {}

TForm::~TForm() = default;

void TForm::SetEventHandler(std::string_view aName, TEventHandler aHandler) {
  if (!HasEvent(FDesign, aName))
    throw EAppServerError("The window \"" + std::string(FDesign.Form.Name) + "\" has no button or action \"" +
                          std::string(aName) + "\" to handle; its layout table is inconsistent.");
  FEventHandlers.insert_or_assign(std::string(aName), std::move(aHandler));
}

void TForm::HandleEvent(std::string_view aName) const {
  if (const auto handler = FEventHandlers.find(aName); handler != FEventHandlers.end()) handler->second();
}
