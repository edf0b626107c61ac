// The form window on Win32: a top-level window with one child control per
// entry of a form's design, laid out at the window's DPI (the design is in
// pixels at 96 DPI) and laid out again when the window moves to a monitor of
// another DPI. Clicks and actions reach the form through RunEventHandler, and
// nothing that a message raises leaves the window procedure.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/desktop/Form.h"

class TFormWindow_Win32 final : public IFormWindow {
 public:
  // Creates the window and its controls, hidden, on the calling thread,
  // which then owns them. Raises EAppServerError with the system's reason
  // when a window cannot be created, or when a control runs an action the
  // design lacks.
  explicit TFormWindow_Win32(TForm& aForm);
  ~TFormWindow_Win32() override;
  TFormWindow_Win32(const TFormWindow_Win32&) = delete;
  TFormWindow_Win32& operator=(const TFormWindow_Win32&) = delete;

  void AddListItem(std::string_view aListBox, std::string_view aText) override;
  void SetLabelText(std::string_view aLabel, std::string_view aText) override;
  void ShowMessage(std::string_view aMessage) override;
  std::uintptr_t GetHandle() const override;

  // The window, or nullptr once it was destroyed (closed).
  HWND Handle() const { return FWindow.get(); }
  // The control that the design names aName. Raises EAppServerError when
  // there is none. Safe from any thread once the window exists.
  HWND Control(std::string_view aName) const;
  // Called once the window is destroyed, on the window's thread.
  void SetClosedHandler(std::function<void()> aHandler) { FClosedHandler = std::move(aHandler); }

 private:
  struct TDestroyWindow {
    void operator()(HWND aWindow) const noexcept;
  };
  struct TDeleteFont {
    void operator()(HFONT aFont) const noexcept { DeleteObject(aFont); }
  };
  struct TControl {
    const TControlLayout* Layout;
    std::string_view Event;  // what a click raises: the action's name or the button's own
    HWND Window;
  };

  static LRESULT CALLBACK WindowProcedure(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);
  LRESULT HandleMessage(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);
  void CreateControl(const TControlLayout& aLayout, int aId);
  // The font and every control's place for aDpi.
  void LayOutControls(UINT aDpi);
  const TControl* FindControl(std::string_view aName) const;
  // The control aName of aKind. Raises EAppServerError naming aNoun when there is none.
  const TControl& ControlOfKind(std::string_view aName, TControlKind aKind, std::string_view aNoun) const;

  TForm& FForm;
  // The font before the window, so that the window and its controls go first.
  std::unique_ptr<std::remove_pointer_t<HFONT>, TDeleteFont> FFont;
  std::unique_ptr<std::remove_pointer_t<HWND>, TDestroyWindow> FWindow;
  std::vector<TControl> FControls;  // in tab order, which is also their z-order
  HWND FFocus = nullptr;            // the control that had the focus when the window was deactivated
  std::function<void()> FClosedHandler;
};

// The window of aForm; in this build every form's window is a Win32 one.
TFormWindow_Win32& FormWindow(const TForm& aForm);

// Runs aHandler as an event handler: an error it raises is shown in the
// error report and goes no further. Call on the window's thread.
void RunEventHandler(const std::function<void()>& aHandler);
