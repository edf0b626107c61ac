// The form window on Qt: a top-level widget with the controls of a form's
// design, each named as in the design, whose clicks and actions reach the
// form through RunEventHandler so that their errors reach the error report.
#pragma once

#include <QWidget>

#include <functional>
#include <string_view>

#include "platform/desktop/Form.h"

class QAction;
class QActionGroup;

class TFormWindow_Qt final : public QWidget, public IFormWindow {
  Q_OBJECT

 public:
  // Raises EAppServerError when a control runs an action the design lacks.
  explicit TFormWindow_Qt(TForm& aForm);

  void AddListItem(std::string_view aListBox, std::string_view aText) override;
  void SetLabelText(std::string_view aLabel, std::string_view aText) override;
  void ShowMessage(std::string_view aMessage) override;
  std::uintptr_t GetHandle() const override;

 signals:
  // The window was closed (and not merely asked to close).
  void Closed();

 protected:
  void closeEvent(QCloseEvent* aEvent) override;

 private:
  void CreateControl(const TControlLayout& aLayout);
  void RaiseEvent(std::string_view aName);
  template <class TControl>
  TControl* Control(std::string_view aName) const;
  QAction* Action(std::string_view aName) const;

  TForm& FForm;
  QActionGroup* FActionList = nullptr;
};

// The window of aForm; in this build every form's window is a Qt one.
TFormWindow_Qt& FormWindow(const TForm& aForm);

// Runs aHandler as an event handler: an error it raises is shown in the
// error report and goes no further. Call on the window's thread.
void RunEventHandler(const std::function<void()>& aHandler);
