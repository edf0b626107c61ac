// The window library's entry point: the Qt toolkit of Desktop.Application.Qt.cpp
// and Form.Qt.cpp, handed to the host that loaded the library.
#include "framework/Export.h"
#include "platform/desktop/Desktop.Toolkit.h"

namespace {

class TDesktopToolkit_Qt final : public IDesktopToolkit {
 public:
  IDesktopApplication& Application() override { return DesktopApplication(); }
  std::unique_ptr<IFormWindow> CreateFormWindow(TForm& aForm) override { return ::CreateFormWindow(aForm); }
};

}  // namespace

extern "C" APPSERVER_PACKAGE_EXPORT IDesktopToolkit* AppServerDesktopToolkit() {
  static TDesktopToolkit_Qt toolkit;
  return &toolkit;
}
