#pragma once
// The scene parameters column: the selected clip's POIs and scene
// parameters (each marked when the clip overrides the game default), and
// the game-wide defaults. The panel stores nothing: every edit leaves as a
// patch signal and the window hands it fresh data to show.
#include <QFrame>
#include <QScrollArea>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

#include "session.h"
#include "skarvel/sidecar.h"

class QDoubleSpinBox;
class QGridLayout;
class QLabel;
class QSlider;
class QVBoxLayout;

namespace skarvel::editor {

// A column heading: the text upper-cased, styled by the "heading" flag.
QLabel* heading(const QString& text);

// The apply-to-all values of a clip's merged view: x2, y2, x3, y3,
// slow_mo, show_label, audio_gain_db.
QVariantMap apply_values(const MergedClip& merged);

// The question asked before applying `values` (apply_values) to every
// clip: five aligned lines, a blank line and what gets cleared. Numbers read
// back exactly; a double keeps one decimal when whole (10.0s), an integer
// has none (10s).
QString apply_confirmation_text(const QVariantMap& values);

// A slider and a spin box kept in step. `committed` fires once per
// finished change: on the slider's release after a drag, at once for a
// click or wheel on the slider, and when the spin box finishes an edit or
// steps; never for each pixel of a drag or each keystroke. Typed text that
// cannot be stored is refused under the field, which keeps its value.
class NumberField : public QWidget {
  Q_OBJECT

 public:
  NumberField(double minimum, double maximum, double step, double value, QWidget* parent = nullptr);

  // Shows `value` without emitting anything.
  void set_value(double value);
  double value() const;
  QSlider* slider() const { return slider_; }
  QDoubleSpinBox* spin_box() const { return spin_; }
  // Why the last typed text was refused, while that is shown; else empty.
  QString error() const;

 Q_SIGNALS:
  void committed(double value);

 private:
  int position(double value) const;

  double step_;
  double pressed_value_ = 0.0;
  QSlider* slider_;
  QDoubleSpinBox* spin_;
  QLabel* error_;
};

// A "Card" frame with a two-column grid of label and widget rows.
class Form : public QFrame {
  Q_OBJECT

 public:
  explicit Form(QWidget* parent = nullptr);

  // Appends a row: a muted, word-wrapped label (its buddy is `widget`) and
  // the widget. With `override` given, the label reads " *" at the end when
  // it is true and gets the tooltip "Per-clip override" or "Inherits
  // default". Returns the widget.
  QWidget* add(const QString& label, QWidget* widget, std::optional<bool> override = std::nullopt);
  // Appends a row whose widget spans both columns.
  QWidget* add_full(QWidget* widget);

 private:
  QGridLayout* grid_;
  int rows_ = 0;
};

class ParamsPanel : public QScrollArea {
  Q_OBJECT

 public:
  // Asks the user to confirm; returns true for Yes. Tests replace it.
  using Confirm = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;

  explicit ParamsPanel(QWidget* parent = nullptr);

  // Rebuilds the clip form; without a clip it only says "Select a clip…".
  void show_clip(const std::optional<Clip>& clip);
  // Rebuilds the defaults form.
  void show_defaults(const Defaults& defaults);

  void set_confirm(Confirm confirm);

 Q_SIGNALS:
  void clip_patch(const QString& filename, const QVariantMap& patch);
  void defaults_patch(const QVariantMap& patch);
  void apply_all(const QVariantMap& values);
  void seek(double seconds);
  // The 0-based index in the clip's POIs sorted ascending.
  void remove_poi(int index);

 private:
  void fit_width();
  QWidget* poi_row(int index, double t);
  QWidget* with_reset(const QString& filename, const char* key, QWidget* field, bool overridden);

  QWidget* clip_box_;
  QWidget* defaults_box_;
  Confirm confirm_;
};

}  // namespace skarvel::editor
