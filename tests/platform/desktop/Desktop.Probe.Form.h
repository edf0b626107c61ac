// The windows that the desktop application tests create: a probe with a
// failing button (and, on request, a failing window-created event), a form
// whose code names a button its design lacks, and a component that is no
// window at all.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

#include "framework/Errors.h"
#include "platform/desktop/Form.h"
#include "tests/support/Expect.Raises.h"

inline bool ProbeFormAlive = false;

inline constexpr std::array<TControlLayout, 1> ProbeControls{{
    {"FailButton", TControlKind::Button, 10, 10, 80, 25, "Fail", "", 0},
}};
inline constexpr TFormDesign ProbeDesign{
    {"fmProbe", "Probe", 200, 100, "Tahoma", -13}, "ActionList1", {}, ProbeControls};

// A window with a failing handler on its one button.
class TProbeForm final : public TForm {
 public:
  TProbeForm() : TForm(ProbeDesign) {
    SetEventHandler("FailButton", [] { throw EAppServerError("the handler failed"); });
    ProbeFormAlive = true;
  }
  ~TProbeForm() override { ProbeFormAlive = false; }
  void FormCreate() override {
    if (FailOnCreate) throw std::runtime_error("the window-created event failed");
  }
  static inline bool FailOnCreate = false;
};

// A form whose code names a button its design lacks.
class TMisnamedHandlerForm final : public TForm {
 public:
  TMisnamedHandlerForm() : TForm(ProbeDesign) { SetEventHandler("NoSuchButton", [] {}); }
};

class TNotAForm final : public TComponent {};

inline constexpr TComponentClass ProbeFormClass = ComponentClassOf<TProbeForm>("TProbeForm");
inline constexpr TComponentClass MisnamedHandlerFormClass =
    ComponentClassOf<TMisnamedHandlerForm>("TMisnamedHandlerForm");
inline constexpr TComponentClass NotAFormClass = ComponentClassOf<TNotAForm>("TNotAForm");

// What every desktop application refuses once initialised: a component that
// is no window, a form whose code names a button its design lacks, and Run
// without a main window.
template <class TDesktopApplication>
void ExpectRefusesWhatItCannotRun(TDesktopApplication& aApplication) {
  // Neither a component that is no window nor a handler of a button that
  // does not exist becomes the main window.
  ExpectRaises<EAppServerError>([&] { aApplication.CreateForm(&NotAFormClass); }, {"TNotAForm"});
  ExpectRaises<EAppServerError>([&] { aApplication.CreateForm(&MisnamedHandlerFormClass); }, {"\"NoSuchButton\""});
  EXPECT_EQ(aApplication.MainForm(), nullptr);
  EXPECT_THROW(aApplication.Run(), EAppServerError);
}
