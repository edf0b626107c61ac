/*
 * Creates the form's main window through the desktop application, makes it paint at once and
 * copies its client area into a BMP file. Painting has to come before the copy, which reads the
 * pixels of the window's device context and does not ask the controls to draw. Finalize comes
 * last, because the copy needs a living window.
 */
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/desktop/Desktop.Application.Win32.h"
#include "tests/service/Render.Manager.Window.h"

namespace {

struct TDeleteObject {
  void operator()(HGDIOBJ aObject) const noexcept { DeleteObject(aObject); }
};
struct TDeleteDC {
  void operator()(HDC aContext) const noexcept { DeleteDC(aContext); }
};

// Lets the window and its controls paint everything they have to.
void PaintNow(HWND aWindow) {
  // RDW_UPDATENOW has the paint messages handled before the call returns, and RDW_ALLCHILDREN
  // includes the controls. The loop below then empties the queue without blocking.
  RedrawWindow(aWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // GDI may batch drawing calls per thread; flushing carries them out before the pixels are read.
  GdiFlush();
}

// The client area of aWindow as a 24-bit bottom-up BMP file.
bool SaveClientArea(HWND aWindow, const std::filesystem::path& aImage) {
  RECT client;
  GetClientRect(aWindow, &client);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = client.right;
  header.biHeight = client.bottom;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  // BMP rows are padded to a multiple of 4 bytes: a width of 415 gives 1245 bytes of pixels and a
  // row of 1248.
  const DWORD rowSize = (static_cast<DWORD>(client.right) * 3 + 3) & ~3u;
  header.biSizeImage = rowSize * static_cast<DWORD>(client.bottom);

  const auto release = [aWindow](HDC aContext) { ReleaseDC(aWindow, aContext); };
  const std::unique_ptr<std::remove_pointer_t<HDC>, decltype(release)> window(GetDC(aWindow), release);
  const std::unique_ptr<std::remove_pointer_t<HDC>, TDeleteDC> memory(CreateCompatibleDC(window.get()));
  void* bits = nullptr;
  // The pixel memory behind bits belongs to the bitmap, which therefore has to live until the file
  // is written.
  const std::unique_ptr<std::remove_pointer_t<HBITMAP>, TDeleteObject> bitmap(CreateDIBSection(
      window.get(), reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0));
  bool copied = false;
  if (memory && bitmap) {
    const HGDIOBJ previous = SelectObject(memory.get(), bitmap.get());
    copied = BitBlt(memory.get(), 0, 0, client.right, client.bottom, window.get(), 0, 0, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a device context, and bitmap is
    // destroyed before memory, so the previous one goes back first.
    SelectObject(memory.get(), previous);
  }
  if (!copied) return false;

  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  // The pixels follow the two headers directly, at 14 + 40 = 54 bytes, since a 24-bit image needs
  // no colour table.
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + header.biSizeImage;
  std::ofstream stream(aImage, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(&file), sizeof file);
  stream.write(reinterpret_cast<const char*>(&header), sizeof header);
  stream.write(static_cast<const char*>(bits), header.biSizeImage);
  return static_cast<bool>(stream);
}

}  // namespace

bool RenderMainWindow(const TComponentClass* aFormClass, const std::filesystem::path& aImage) {
  auto& application = TDesktopApplication_Win32::Instance();
  application.Initialize();
  application.CreateForm(aFormClass);
  PaintNow(application.MainWindow());
  const bool saved = SaveClientArea(application.MainWindow(), aImage);
  application.Finalize();
  return saved;
}
