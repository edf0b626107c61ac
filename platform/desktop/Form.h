// The platform's form class: a top-level window whose controls the toolkit
// creates from the form's design (Form.Layout.h). A form's own code reaches
// its controls by name only, so it is the same on every toolkit; the
// toolkit's file (Form.Qt.cpp) makes the window and hands the controls'
// events back to the form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "contracts/Component.h"
#include "platform/desktop/Form.Layout.h"

class TForm;

// The toolkit's side of a form: its window and controls. Used on the
// window's thread only.
class IFormWindow {
 public:
  virtual ~IFormWindow() = default;
  // Appends aText to the items of the list box aListBox. Raises
  // EAppServerError when the design has no such list box.
  virtual void AddListItem(std::string_view aListBox, std::string_view aText) = 0;
  // Shows aText in the label aLabel. Raises EAppServerError when the design
  // has no such label.
  virtual void SetLabelText(std::string_view aLabel, std::string_view aText) = 0;
  // Tells the user aMessage in a modal message box over the window, which
  // is no error: the toolkit's error report shows those.
  virtual void ShowMessage(std::string_view aMessage) = 0;
  // The window's handle, for a prompt that needs a parent window.
  virtual std::uintptr_t GetHandle() const = 0;
};

// Makes a new main window of aFormClass for a desktop application whose
// main window is aCurrentMainForm (nullptr when it has none). Raises
// EAppServerError when no class is given, when a main window already
// exists, or when the class is not a form class.
std::unique_ptr<TForm> CreateMainForm(const TComponentClass* aFormClass, const TForm* aCurrentMainForm);

// Runs aHandler as an event handler: what it raises goes, as its message,
// to aReport (the toolkit's error report) and no further.
void RunReportingErrors(const std::function<void()>& aHandler,
                        const std::function<void(std::string_view aMessage)>& aReport);

// Makes the window and controls of aForm's design, hidden. One definition
// per toolkit; TForm's constructor calls it, so a form is created only once
// the desktop application is initialised.
std::unique_ptr<IFormWindow> CreateFormWindow(TForm& aForm);

class TForm : public TComponent {
 public:
  using TEventHandler = std::function<void()>;

  explicit TForm(const TFormDesign& aDesign);
  ~TForm() override;
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // The window-created event. The desktop application raises it once, right
  // after creating the form and before showing it.
  virtual void FormCreate() {}

  const TFormDesign& GetDesign() const { return FDesign; }
  IFormWindow& GetWindow() const { return *FWindow; }

  // Attaches aHandler to the event of the button or action named aName: a
  // click of a button that runs no action, or the execution of an action,
  // whichever control runs it. Raises EAppServerError when the design has
  // no such button or action.
  void SetEventHandler(std::string_view aName, TEventHandler aHandler);
  // Runs the handler attached to aName; nothing when there is none. Called
  // by the toolkit's window on the window's thread, which reports what the
  // handler raises.
  void HandleEvent(std::string_view aName) const;

 protected:
  void AddListItem(std::string_view aListBox, std::string_view aText) { FWindow->AddListItem(aListBox, aText); }
  void SetLabelText(std::string_view aLabel, std::string_view aText) { FWindow->SetLabelText(aLabel, aText); }
  void ShowMessage(std::string_view aMessage) { FWindow->ShowMessage(aMessage); }
  std::uintptr_t GetWindowHandle() const { return FWindow->GetHandle(); }

 private:
  TFormDesign FDesign;
  std::map<std::string, TEventHandler, std::less<>> FEventHandlers;
  // Last, so that the window and its events go before the handlers do.
  std::unique_ptr<IFormWindow> FWindow;
};
