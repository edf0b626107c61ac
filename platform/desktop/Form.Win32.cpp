/*
 * Builds a native window from a form's design table and turns its messages into events of that
 * form. Construction creates the frame, then the controls, and then fits both to the DPI of the
 * monitor the window landed on. From then on the system calls WindowProcedure, which finds the
 * form window through the pointer stored with the handle and passes the message to HandleMessage
 * under RunEventHandler. FWindow owns the native window and FControls lists its children in tab
 * order; both are emptied when the system destroys the window first.
 */
#include "platform/desktop/Form.Win32.h"

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "framework/Errors.h"
#include "framework/Platform.Win32.h"
#include "platform/desktop/Message.Box.Win32.h"

namespace {

constexpr wchar_t FormWindowClassName[] = L"AppServer.Form";
constexpr UINT DesignDpi = 96;
constexpr DWORD FormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD FormExtendedStyle = 0;
// Control ids start above the dialog manager's IDOK and IDCANCEL, which
// Enter and Escape send to the window whatever has the focus.
constexpr int FirstControlId = 100;

// MulDiv rounds to the nearest pixel and keeps the sign: 75 at 144 DPI is 112.5 and gives 113, and
// a font height of -12 at 120 DPI gives -15.
int Scaled(int aPixels, UINT aDpi) { return MulDiv(aPixels, static_cast<int>(aDpi), DesignDpi); }

// The per-monitor DPI calls came with Windows 10; elsewhere (older Windows,
// Wine builds without them) the screen's DPI stands for every monitor's.
template <class TFunction>
TFunction* User32Function(const char* aName) {
  // Null when this system's user32.dll lacks the function, so callers test the result before they
  // call it.
  return reinterpret_cast<TFunction*>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), aName)));
}

UINT WindowDpi(HWND aWindow) {
  static auto* const getDpiForWindow = User32Function<UINT WINAPI(HWND)>("GetDpiForWindow");
  if (getDpiForWindow) {
    if (const UINT dpi = getDpiForWindow(aWindow); dpi != 0) return dpi;
  }
  // A context from GetDC goes back with ReleaseDC, not DeleteDC. The unique_ptr skips this call
  // when GetDC returned null.
  const auto release = [](HDC aContext) { ReleaseDC(nullptr, aContext); };
  const std::unique_ptr<std::remove_pointer_t<HDC>, decltype(release)> screen(GetDC(nullptr), release);
  const int dpi = screen ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
  return dpi > 0 ? static_cast<UINT>(dpi) : DesignDpi;
}

// Gives the outer rectangle around a client area of the given size. Its left and top are usually
// negative: with 8-pixel borders and 31 pixels on top, a client area of 400 by 300 gives (-8, -31,
// 408, 308), so the caller takes differences, here 416 by 339.
RECT WindowRectForClient(int aWidth, int aHeight, UINT aDpi) {
  static auto* const adjustForDpi =
      User32Function<BOOL WINAPI(RECT*, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
  RECT rect{0, 0, aWidth, aHeight};
  if (!adjustForDpi || !adjustForDpi(&rect, FormStyle, FALSE, FormExtendedStyle, aDpi))
    AdjustWindowRectEx(&rect, FormStyle, FALSE, FormExtendedStyle);
  return rect;
}

// Reads the thread's last error, so call it directly after the call that failed.
std::string CannotCreate(std::string_view aWhat, std::string_view aName) {
  return "Cannot create the " + std::string(aWhat) + " \"" + std::string(aName) + "\": " +
         SystemErrorText(GetLastError()) + ".";
}

// The window class of every form, registered with the first form.
class TFormWindowClass {
 public:
  // When registration fails, the exception leaves the constructor's static object uninitialised,
  // and the next form tries again.
  explicit TFormWindowClass(WNDPROC aWindowProcedure) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = aWindowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW, which is narrow here
    // A system brush, owned by the system and not to be deleted.
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = FormWindowClassName;
    if (!RegisterClassExW(&windowClass))
      throw EAppServerError("Cannot register the window class of forms: " + SystemErrorText(GetLastError()) + ".");
  }
  ~TFormWindowClass() { UnregisterClassW(FormWindowClassName, GetModuleHandleW(nullptr)); }
  TFormWindowClass(const TFormWindowClass&) = delete;
  TFormWindowClass& operator=(const TFormWindowClass&) = delete;
};

}  // namespace

TFormWindow_Win32::TFormWindow_Win32(TForm& aForm) : FForm(aForm) {
  static const TFormWindowClass windowClass(&WindowProcedure);
  const TFormDesign& design = aForm.GetDesign();
  const std::wstring caption = WideText(design.Form.Caption);
  // The DPI depends on the monitor, which is known once the window exists, so the size is
  // provisional here. Passing this lets WindowProcedure find the object while CreateWindowExW is
  // still running; FWindow is not set yet during those messages.
  HWND window = CreateWindowExW(FormExtendedStyle, FormWindowClassName, caption.c_str(), FormStyle, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
  if (!window) throw EAppServerError(CannotCreate("window", design.Form.Name));
  // From here on FWindow owns the window: an exception from a later step destroys it together with
  // the controls made so far.
  FWindow.reset(window);

  // Pointers into the design's own table, so that a control's id can follow from its place there
  // and not from its tab order: the entry at index 2 gets id 102 wherever Tab reaches it.
  std::vector<const TControlLayout*> tabOrder;
  for (const TControlLayout& layout : design.Controls) tabOrder.push_back(&layout);
  std::ranges::sort(tabOrder, {}, &TControlLayout::TabOrder);
  // Children are created in tab order: the dialog manager tabs through them
  // in the order they were created.
  for (const TControlLayout* layout : tabOrder)
    CreateControl(*layout, FirstControlId + static_cast<int>(layout - design.Controls.data()));

  const UINT dpi = WindowDpi(window);
  LayOutControls(dpi);
  const RECT frame =
      WindowRectForClient(Scaled(design.Form.ClientWidth, dpi), Scaled(design.Form.ClientHeight, dpi), dpi);
  // Keeps the position the system chose and sets just the size. The window is still hidden; the
  // application shows it after the form's created event.
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

TFormWindow_Win32::~TFormWindow_Win32() = default;

// With the pointer cleared, WindowProcedure falls back to default handling: WM_DESTROY does not
// call FClosedHandler, and WM_NCDESTROY does not touch FWindow or FControls. DestroyWindow takes
// the child controls along and works only on the thread that created the window.
void TFormWindow_Win32::TDestroyWindow::operator()(HWND aWindow) const noexcept {
  // Detached first: the window's last messages no longer reach a form
  // window on its way out, and this is no close of the user's.
  SetWindowLongPtrW(aWindow, GWLP_USERDATA, 0);
  DestroyWindow(aWindow);
}

// Creates one control at its unscaled design position; LayOutControls must follow to scale it and
// set its font. An action's caption takes precedence over the control's own.
void TFormWindow_Win32::CreateControl(const TControlLayout& aLayout, int aId) {
  const TFormDesign& design = FForm.GetDesign();
  std::string_view caption = aLayout.Caption;
  if (!aLayout.Action.empty()) {
    const auto action = std::ranges::find(design.Actions, aLayout.Action, &TActionLayout::Name);
    if (action == design.Actions.end())
      throw EAppServerError("The window \"" + std::string(design.Form.Name) + "\" has no action \"" +
                            std::string(aLayout.Action) + "\"; its layout table is inconsistent.");
    caption = action->Caption;
  }
  const wchar_t* windowClass = WC_BUTTONW;
  DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  DWORD extendedStyle = 0;
  if (aLayout.Kind == TControlKind::ListBox) {
    windowClass = WC_LISTBOXW;
    // Unsorted, and exactly as high as designed rather than a whole number of items.
    style |= WS_VSCROLL | LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY;
    extendedStyle = WS_EX_CLIENTEDGE;
  } else if (aLayout.Kind == TControlKind::Label) {
    windowClass = WC_STATICW;
    // No tab stop and no notifications; "&" is shown, not taken for a shortcut.
    style = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
  } else {
    style |= BS_PUSHBUTTON;
  }
  const std::wstring text = WideText(caption);
  // For a child window the menu parameter of CreateWindowExW carries the control id.
  const auto id = reinterpret_cast<HMENU>(static_cast<INT_PTR>(aId));
  HWND control = CreateWindowExW(extendedStyle, windowClass, text.c_str(), style, aLayout.Left, aLayout.Top,
                                 aLayout.Width, aLayout.Height, FWindow.get(), id, GetModuleHandleW(nullptr), nullptr);
  if (!control) throw EAppServerError(CannotCreate("control", aLayout.Name));
  // The shield says that the button asks for administrator rights.
  if (aLayout.Kind == TControlKind::ShieldButton) SendMessageW(control, BCM_SETSHIELD, 0, TRUE);
  // A control with an action raises the action's name, so several controls can share one event;
  // without an action it raises its own name. Appending keeps FControls in tab order, which
  // WM_SETFOCUS relies on.
  FControls.push_back({&aLayout, aLayout.Action.empty() ? aLayout.Name : aLayout.Action, control});
}

// Places the controls and sets their font for aDpi, always starting from the design's numbers, so
// rounding does not build up over repeated DPI changes. If the new font cannot be created, the
// controls keep the one they have.
void TFormWindow_Win32::LayOutControls(UINT aDpi) {
  LOGFONTW fontDesign{};
  fontDesign.lfHeight = Scaled(FForm.GetDesign().Form.FontHeight, aDpi);
  fontDesign.lfWeight = FW_NORMAL;
  fontDesign.lfCharSet = DEFAULT_CHARSET;
  const std::wstring fontName = WideText(FForm.GetDesign().Form.FontName);
  // Copies at most 31 characters and adds no terminator; the zeroed structure supplies it.
  fontName.copy(fontDesign.lfFaceName, LF_FACESIZE - 1);
  decltype(FFont) font(CreateFontIndirectW(&fontDesign));
  for (const TControl& control : FControls) {
    const TControlLayout& layout = *control.Layout;
    SetWindowPos(control.Window, nullptr, Scaled(layout.Left, aDpi), Scaled(layout.Top, aDpi),
                 Scaled(layout.Width, aDpi), Scaled(layout.Height, aDpi), SWP_NOZORDER | SWP_NOACTIVATE);
    if (font) SendMessageW(control.Window, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
  }
  // The controls no longer use the old font when it goes.
  if (font) FFont = std::move(font);
}

LRESULT CALLBACK TFormWindow_Win32::WindowProcedure(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  // WM_NCCREATE brings the pointer given to CreateWindowExW; storing it here lets this and later
  // messages reach the object.
  if (aMessage == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(aLParam);
    SetWindowLongPtrW(aWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* self = reinterpret_cast<TFormWindow_Win32*>(GetWindowLongPtrW(aWindow, GWLP_USERDATA));
  // No object is known before WM_NCCREATE (WM_GETMINMAXINFO can come earlier) or once
  // TDestroyWindow has cleared the pointer.
  if (!self) return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
  // An exception must not unwind through the system's code that called us.
  std::optional<LRESULT> result;
  // When HandleMessage throws, result stays empty and the message is answered with 0, without
  // default handling. The error box runs a message loop of its own, so this procedure can be
  // entered again while it is open.
  RunEventHandler([&] { result = self->HandleMessage(aWindow, aMessage, aWParam, aLParam); });
  return result.value_or(0);
}

// A case that returns has dealt with its message; one that breaks lets DefWindowProcW act on it as
// well.
LRESULT TFormWindow_Win32::HandleMessage(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  switch (aMessage) {
    case WM_COMMAND:
      // BN_CLICKED is 0, and so is the high word of the IDOK and IDCANCEL commands sent for Enter
      // and Escape. Those match no entry of FControls and end here without an event. List box
      // notifications have other codes and get default handling.
      if (HIWORD(aWParam) == BN_CLICKED) {
        const auto control = std::ranges::find(FControls, reinterpret_cast<HWND>(aLParam), &TControl::Window);
        if (control != FControls.end()) FForm.HandleEvent(control->Event);
        return 0;
      }
      break;
    case WM_ACTIVATE:
      // Remembers the focused control as the window is deactivated. On the next activation default
      // handling gives the focus to the window itself, and WM_SETFOCUS hands it back to that
      // control.
      if (LOWORD(aWParam) == WA_INACTIVE) {
        if (HWND focus = GetFocus(); focus && IsChild(aWindow, focus)) FFocus = focus;
      }
      break;
    case WM_SETFOCUS:
      // The window passes the focus on to the control that last had it, or
      // to the first one in tab order.
      if (!FControls.empty()) SetFocus(FFocus && IsWindow(FFocus) ? FFocus : FControls.front().Window);
      return 0;
    case WM_DPICHANGED: {
      // The high word is the new DPI. The suggested rectangle already fits it and covers the whole
      // frame, so it is applied unscaled.
      LayOutControls(HIWORD(aWParam));
      const auto* suggested = reinterpret_cast<const RECT*>(aLParam);
      SetWindowPos(aWindow, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      // Reached when the window is destroyed other than through FWindow, as on a user's close. The
      // application's handler posts the quit message that ends Run.
      if (FClosedHandler) FClosedHandler();
      break;
    case WM_NCDESTROY:
      // The handle is about to become invalid, so FWindow gives it up without destroying it a
      // second time. With FControls empty, later lookups by name fail instead of returning dead
      // handles.
      static_cast<void>(FWindow.release());
      FControls.clear();
      break;
    default:
      break;
  }
  return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

// The pointer leads into FControls and is good until WM_NCDESTROY clears the list; after that the
// result is nullptr.
const TFormWindow_Win32::TControl* TFormWindow_Win32::FindControl(std::string_view aName) const {
  const auto control =
      std::ranges::find(FControls, aName, [](const TControl& aControl) { return aControl.Layout->Name; });
  return control == FControls.end() ? nullptr : &*control;
}

HWND TFormWindow_Win32::Control(std::string_view aName) const {
  if (const TControl* control = FindControl(aName)) return control->Window;
  throw EAppServerError("The window \"" + std::string(FForm.GetDesign().Form.Name) + "\" has no control \"" +
                        std::string(aName) + "\"; its layout table is inconsistent.");
}

// A control of another kind counts as missing: asking for a label under a list box's name raises
// the error. aNoun is used just for its text.
const TFormWindow_Win32::TControl& TFormWindow_Win32::ControlOfKind(std::string_view aName, TControlKind aKind,
                                                                     std::string_view aNoun) const {
  const TControl* control = FindControl(aName);
  if (!control || control->Layout->Kind != aKind)
    throw EAppServerError("The window \"" + std::string(FForm.GetDesign().Form.Name) + "\" has no " +
                          std::string(aNoun) + " \"" + std::string(aName) + "\"; its layout table is inconsistent.");
  return *control;
}

void TFormWindow_Win32::AddListItem(std::string_view aListBox, std::string_view aText) {
  const TControl& control = ControlOfKind(aListBox, TControlKind::ListBox, "list box");
  const std::wstring text = WideText(aText);
  // The list box keeps its own copy of the string (LBS_HASSTRINGS), so the local text may go
  // afterwards. The result is the new item's index, or a negative error code.
  const LRESULT index = SendMessageW(control.Window, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  if (index == LB_ERR || index == LB_ERRSPACE)
    throw EAppServerError("Cannot add \"" + std::string(aText) + "\" to the list box \"" + std::string(aListBox) +
                          "\": it has no room left.");
}

void TFormWindow_Win32::SetLabelText(std::string_view aLabel, std::string_view aText) {
  const TControl& control = ControlOfKind(aLabel, TControlKind::Label, "label");
  if (!SetWindowTextW(control.Window, WideText(aText).c_str()))
    throw EAppServerError("Cannot show \"" + std::string(aText) + "\" in the label \"" + std::string(aLabel) +
                          "\": " + SystemErrorText(GetLastError()) + ".");
}

void TFormWindow_Win32::ShowMessage(std::string_view aMessage) {
  ShowMessageBox(TMessageBoxKind::Information, aMessage, FWindow.get());
}

// Zero once the window has been destroyed.
std::uintptr_t TFormWindow_Win32::GetHandle() const { return reinterpret_cast<std::uintptr_t>(FWindow.get()); }

std::unique_ptr<IFormWindow> CreateFormWindow(TForm& aForm) { return std::make_unique<TFormWindow_Win32>(aForm); }

// The cast is unchecked and relies on the form's window having been made by CreateFormWindow
// above.
TFormWindow_Win32& FormWindow(const TForm& aForm) { return static_cast<TFormWindow_Win32&>(aForm.GetWindow()); }

// Serves both window messages and the application's call of FormCreate. It is given no form, so
// the error box gets no owner window.
void RunEventHandler(const std::function<void()>& aHandler) {
  RunReportingErrors(aHandler,
                     [](std::string_view aMessage) { ShowMessageBox(TMessageBoxKind::Error, aMessage, nullptr); });
}
