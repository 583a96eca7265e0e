#pragma once
// The mouse wheel scrolls what is under the pointer and never changes a
// setting by accident: a spin box, slider or combo box takes wheel steps
// only while the user has clicked or tabbed into it (focus the program
// gives does not count). Otherwise the wheel goes to the scroll area around
// it, so scrolling a panel past its fields leaves every stored value as it
// was.
#include <QObject>
#include <QPointer>
#include <QWidget>

class QApplication;

namespace skarvel::editor {

class WheelGuard : public QObject {
  Q_OBJECT

 public:
  // Installs one guard on the application (again is a no-op).
  static void install(QApplication* app);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;

  QPointer<QWidget> chosen_;  // the control the user last clicked or tabbed into
};

}  // namespace skarvel::editor
