/*
 * Grabs the main window into a pixmap and saves it as PNG before Finalize, so the window still
 * exists while it is drawn.
 */
#include <QPixmap>
#include <QWidget>

#include "platform/desktop/Desktop.Application.Qt.h"
#include "tests/service/Render.Manager.Window.h"

bool RenderMainWindow(const TComponentClass* aFormClass, const std::filesystem::path& aImage) {
  auto& application = TDesktopApplication_Qt::Instance();
  application.Initialize();
  application.CreateForm(aFormClass);
  const bool saved = application.MainWindow()->grab().save(QString::fromStdString(aImage.string()), "PNG");
  application.Finalize();
  return saved;
}
