#include "wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace skarvel::editor {

namespace {

// The value control `widget` belongs to (itself or the spin box around its
// line edit), or nothing. Scroll bars are no settings.
QWidget* control_of(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (qobject_cast<QScrollBar*>(w)) return nullptr;
    if (qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSlider*>(w))
      return w;
    if (w->isWindow()) break;
  }
  return nullptr;
}

}  // namespace

void WheelGuard::install(QApplication* app) {
  if (app->findChild<WheelGuard*>(QString(), Qt::FindDirectChildrenOnly)) return;
  app->installEventFilter(new WheelGuard(app));
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Polish: {
      // The wheel must not hand out the focus either.
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget && control_of(widget) == widget && widget->focusPolicy() == Qt::WheelFocus)
        widget->setFocusPolicy(Qt::StrongFocus);
      return false;
    }
    case QEvent::FocusIn: {
      // Only the user's own click, Tab or shortcut chooses a control; focus
      // that lands on one when a window opens or a field hides does not.
      auto* widget = qobject_cast<QWidget*>(watched);
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      if (widget && control_of(widget) == widget) {
        const bool chosen = reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
                            reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
        chosen_ = chosen ? widget : nullptr;
      }
      return false;
    }
    case QEvent::Wheel:
      break;
    default:
      return false;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  QWidget* control = widget ? control_of(widget) : nullptr;
  if (!control || (control == chosen_ && control->hasFocus())) return false;
  for (QWidget* w = control->parentWidget(); w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
      QScrollBar* bar = static_cast<QWheelEvent*>(event)->angleDelta().y() != 0 ? area->verticalScrollBar()
                                                                                : area->horizontalScrollBar();
      if (bar) QCoreApplication::sendEvent(bar, event);
      break;
    }
    if (w->isWindow()) break;
  }
  return true;
}

}  // namespace skarvel::editor
