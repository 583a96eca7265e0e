/*
 * Builds the editor's side panel: a form for the selected clip above a form for the defaults.
 * show_clip and show_defaults each empty their box and build a new form from the data they are
 * given, so the widgets are throwaway views of that data. An edit changes nothing in the data
 * here; it leaves as a signal carrying a small map from key to new value, and an invalid QVariant
 * in that map means "no value of its own". Starting values are set before the handlers are
 * connected or with signals blocked, so building a form sends no patch. Handlers copy the file
 * name and key they need, because they run long after the building method has returned.
 */
#include "params.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "number_box.h"
#include "skarvel/label_template.h"
#include "skarvel/numfmt.h"
#include "theme.h"

namespace skarvel::editor {

namespace {

// One numeric setting as both forms need it: show_clip uses clip_label and show_defaults uses
// defaults_label. The strings must live as long as the program, since signal handlers keep the
// bare key pointer.
struct NumberRow {
  const char* key;
  const char* clip_label;
  const char* defaults_label;
  double minimum;
  double maximum;
  // Also the unit of the slider, which counts whole steps, so it must not be zero.
  double step;
};

// Rows are picked by index and paired by hand with x2 and y2 in both forms; reordering them would
// show and patch a value under the wrong key.
constexpr NumberRow SCENE_NUMBERS[] = {
    {"x2", "Before first POI (s)", "Before first POI", 0, 20, 0.1},
    {"y2", "After last POI (s)", "After last POI", 0, 20, 0.1},
};
// Index 0 goes with x3 and index 1 with y3, as above.
constexpr NumberRow SLOW_NUMBERS[] = {
    {"x3", "Slow before (s)", "Slow before", 0, 5, 0.1},
    {"y3", "Slow after (s)", "Slow after", 0, 5, 0.1},
};
// With a step of 0.5 the slider runs from -40 to 20 for -20 to 10 dB.
constexpr NumberRow GAIN = {"audio_gain_db", "Audio gain (dB)", "Audio gain (dB)", -20, 10, 0.5};

// The fields apply-to-all copies, in the order the confirmation lists them.
constexpr const char* APPLY_KEYS[] = {"x2", "y2", "x3", "y3", "slow_mo", "show_label", "audio_gain_db"};

// The rows of the panel that the application style sheet has no rules for.
QString panel_style() {
  // The @ words are placeholders, filled in below from the theme's colours.
  QString css = QStringLiteral(R"css(
QFrame#PoiRow { background: @BG; border: 1px solid @BORDER; border-radius: 4px; }
QFrame#PoiRow:hover { border-color: @WARN; }
QLabel#PoiBadge { background: @WARN; color: @ON_WARN; border: none; border-radius: 3px; font-weight: 700; }
QPushButton#PoiRemove { color: @MUTED; border: none; background: transparent; padding: 0px 6px; }
QPushButton#PoiRemove:hover { color: @DANGER; background: transparent; }
QPushButton#Reset { color: @MUTED; border: none; background: transparent; padding: 0px 4px; }
QPushButton#Reset:hover { color: @TEXT; background: transparent; }
)css");
  // No placeholder contains another ("@ON_WARN" has no "@WARN" in it), so the order of replacement
  // does not matter. A new name that begins with an existing one, such as "@TEXT_2", would have to
  // come before "@TEXT".
  const std::pair<const char*, const char*> names[] = {
      {"@BORDER", theme::BORDER}, {"@ON_WARN", theme::ON_WARN}, {"@WARN", theme::WARN},
      {"@MUTED", theme::MUTED},   {"@DANGER", theme::DANGER},   {"@TEXT", theme::TEXT},
      {"@BG", theme::BG},
  };
  for (const auto& [name, hex] : names) css.replace(QLatin1String(name), QLatin1String(hex));
  return css.trimmed();
}

// Picks the formatter by the type stored in the variant. Whatever is not a double or float goes
// through the integer path, so a key missing from the map reads as 0.
QString number_text(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
      return QString::fromStdString(format_float(value.toDouble()));
    default:
      return QString::fromStdString(format_int(value.toLongLong()));
  }
}

// Made without a parent, like the other helpers' widgets; the layout it is added to gives it one,
// and with that an owner.
QLabel* muted(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  theme::flag(label, "muted");
  return label;
}

// Takes every widget out of a box; they go once control returns to the
// event loop, since the one that asked for the rebuild may still be running.
void clear_box(QWidget* box) {
  // The layout itself stays in place, ready for the next form.
  QLayout* layout = box->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Spacers and nested layouts have no widget; for them only the item is deleted.
    if (QWidget* widget = item->widget()) {
      widget->hide();
      // Detached at once, so that the old form no longer counts as a child of the box while it
      // waits for deletion.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // takeAt hands the item over to the caller, and deleting the item does not delete its widget.
    delete item;
  }
}

// A POI row: a press anywhere but on its remove button seeks.
class PoiRow : public QFrame {
 public:
  explicit PoiRow(std::function<void()> on_press) : on_press_(std::move(on_press)) {}

 protected:
  // Presses on the badge and the time arrive here too, because a plain QLabel ignores the mouse
  // and Qt passes the event on to the parent. The remove button accepts its own presses, so
  // removing a POI does not also seek.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    event->accept();
    on_press_();
  }

 private:
  std::function<void()> on_press_;
};

// A label that flips its check box when clicked, as the box's own text does.
class CheckText : public QLabel {
 public:
  // The label keeps a bare pointer to the box; wrapped_check puts both in one holder so that they
  // go together.
  CheckText(const QString& text, QCheckBox* box) : QLabel(text), box_(box) {
    setWordWrap(true);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QLabel::mousePressEvent(event);
    event->accept();
    // click() acts as the user's own click would: it emits toggled, and does nothing while the box
    // is disabled.
    box_->click();
  }

 private:
  QCheckBox* box_;
};

// A check box whose explanation wraps in a narrow column instead of being
// cut off.
QWidget* wrapped_check(QCheckBox* box, const QString& text) {
  // The holder becomes the parent of both parts, so callers can place the pair as a single field.
  auto* holder = new QWidget;
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  // Keeps the box beside the first line when the text wraps.
  row->addWidget(box, 0, Qt::AlignTop);
  row->addWidget(new CheckText(text, box), 1);
  return holder;
}

QLineEdit* line_edit(const QString& text, const QString& placeholder) {
  auto* edit = new QLineEdit(text);
  edit->setPlaceholderText(placeholder);
  return edit;
}

// The line under a field that says in red why an entry was refused;
// hidden until there is something to say.
QLabel* field_error_label() {
  auto* error = new QLabel;
  error->setObjectName(QStringLiteral("FieldError"));
  error->setWordWrap(true);
  theme::flag(error, "status", QStringLiteral("error"));
  // Hidden explicitly, so showing the parent does not bring it up.
  error->hide();
  return error;
}

// `input` with an error line under it, as one field of a form.
std::pair<QWidget*, QLabel*> with_error_line(QWidget* input) {
  // Callers add the returned field to a form, not the input itself; the error label is handed back
  // only so that handlers can fill, show and hide it.
  auto* field = new QWidget;
  auto* column = new QVBoxLayout(field);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(input);
  QLabel* error = field_error_label();
  column->addWidget(error);
  return {field, error};
}

}  // namespace

QLabel* heading(const QString& text) {
  auto* label = new QLabel(text.toUpper());
  theme::flag(label, "heading");
  return label;
}

// Taken from the merged values, so a setting the clip merely inherits is applied to the other
// clips as well, at the value the form shows.
QVariantMap apply_values(const MergedClip& m) {
  return {{"x2", m.x2},
          {"y2", m.y2},
          {"x3", m.x3},
          {"y3", m.y3},
          {"slow_mo", m.slow_mo},
          {"show_label", m.show_label},
          {"audio_gain_db", m.audio_gain_db}};
}

// Describes the map made by apply_values; a switch missing from it would read as "off".
QString apply_confirmation_text(const QVariantMap& v) {
  const auto on = [&](const char* key) {
    return v.value(QLatin1String(key)).toBool() ? QStringLiteral("on") : QStringLiteral("off");
  };
  const auto num = [&](const char* key) { return number_text(v.value(QLatin1String(key))); };
  const std::pair<QString, QString> lines[] = {
      {QStringLiteral("Before / After POI"), num("x2") + "s / " + num("y2") + "s"},
      {QStringLiteral("Slow before / after"), num("x3") + "s / " + num("y3") + "s"},
      {QStringLiteral("Replay + slow-mo"), on("slow_mo")},
      {QStringLiteral("Scene label"), on("show_label")},
      {QStringLiteral("Audio gain"), num("audio_gain_db") + " dB"},
  };
  QString text;
  // 19 is the length of the longest label, "Slow before / after", so the colons line up in a
  // fixed-width font.
  for (const auto& [label, value] : lines) text += label.leftJustified(19) + ": " + value + "\n";
  return text +
         "\nPer-clip overrides for these fields will be cleared. POIs and label overrides are "
         "untouched.";
}

// NumberField ---------------------------------------------------------------

NumberField::NumberField(double minimum, double maximum, double step, double value, QWidget* parent)
    : QWidget(parent),
      step_(step),
      slider_(new QSlider(Qt::Horizontal)),
      spin_(new NumberBox(minimum, maximum, step, 3)),
      error_(field_error_label()) {
  // The slider counts steps, not units: 0 to 20 by 0.1 becomes positions 0 to 200.
  slider_->setRange(position(minimum), position(maximum));
  // Clicked, the slider takes wheel steps; before that the wheel scrolls
  // the panel. It stays out of the Tab chain, which the number box serves.
  slider_->setFocusPolicy(Qt::ClickFocus);
  spin_->setButtonSymbols(QAbstractSpinBox::NoButtons);
  spin_->setFixedWidth(64);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(slider_, 1);
  row->addWidget(spin_);
  column->addLayout(row);
  column->addWidget(error_);
  set_value(value);

  // Runs for drags, wheel steps and keys alike, and takes the value from the slider over to the
  // number box.
  connect(slider_, &QSlider::valueChanged, this, [this](int p) {
    // Rounding to the box's three decimals removes binary noise: position 3 with step 0.1 gives
    // 0.30000000000000004, which becomes 0.3.
    const double v = std::round(p * step_ * 1000.0) / 1000.0;
    {
      // Unblocked, the box's own handler would emit committed as well, at each step of a drag.
      const QSignalBlocker block(spin_);
      spin_->setValue(v);
    }
    error_->hide();
    // While the handle is held the box only follows along; the release handler below commits once,
    // at the end.
    if (!slider_->isSliderDown()) Q_EMIT committed(v);
  });
  // Remembers the box's value rather than the slider's position, since the box may hold a value
  // between two positions. With 1.234 in the box, dragging away and back to position 12 leaves
  // 1.2, which differs and is committed; starting from 1.2 the same drag commits nothing.
  connect(slider_, &QSlider::sliderPressed, this, [this] { pressed_value_ = spin_->value(); });
  // A press and release on the handle that moved nothing is no edit: it
  // must not turn the shown default into a per-clip override.
  connect(slider_, &QSlider::sliderReleased, this, [this] {
    if (spin_->value() != pressed_value_) Q_EMIT committed(spin_->value());
  });
  connect(spin_, &QDoubleSpinBox::valueChanged, this, [this](double v) {
    {
      // The slider can only go to the nearest step. Typing 1.234 with step 0.1 puts it at 12, and
      // without the block its handler would write 1.2 back over the typed number.
      const QSignalBlocker block(slider_);
      slider_->setValue(position(v));
    }
    error_->hide();
    Q_EMIT committed(v);
  });
  // The cast holds because the constructor makes spin_ as a NumberBox.
  connect(static_cast<NumberBox*>(spin_), &NumberBox::refused, this, [this](const QString& reason) {
    error_->setText(reason);
    error_->show();
  });
}

// Asks isHidden rather than isVisible, so a message is reported even while the panel itself is not
// on screen.
QString NumberField::error() const { return error_->isHidden() ? QString() : error_->text(); }

int NumberField::position(double value) const {
  // Halves go to the even neighbour (the default rounding mode).
  return static_cast<int>(std::nearbyint(value / step_));
}

// Sets both parts without emitting committed, for values that come from the program and not from
// the user. Each part is set on its own, so the box keeps 1.234 while the slider rests at 12. Qt
// clamps values outside the range.
void NumberField::set_value(double value) {
  const QSignalBlocker block_slider(slider_);
  const QSignalBlocker block_spin(spin_);
  slider_->setValue(position(value));
  spin_->setValue(value);
}

// Read from the box, which keeps three decimals where the slider knows only whole steps.
double NumberField::value() const { return spin_->value(); }

// Form ----------------------------------------------------------------------

Form::Form(QWidget* parent) : QFrame(parent), grid_(new QGridLayout(this)) {
  setObjectName(QStringLiteral("Card"));
  grid_->setContentsMargins(12, 10, 12, 12);
  grid_->setHorizontalSpacing(10);
  grid_->setVerticalSpacing(8);
  // Spare width goes to the fields, not to the captions.
  grid_->setColumnStretch(1, 1);
}

// The override has three states: true adds the star and its tooltip, false adds only the "Inherits
// default" tooltip, and nothing leaves the caption plain, for fields where inheriting has no
// meaning or is not shown.
QWidget* Form::add(const QString& label, QWidget* widget, std::optional<bool> override) {
  // The override mark stays on the line of the word before it.
  QLabel* caption = muted(override.value_or(false) ? label + QStringLiteral("\u00a0*") : label);
  if (override) {
    caption->setToolTip(*override ? QStringLiteral("Per-clip override")
                                  : QStringLiteral("Inherits default"));
  }
  caption->setBuddy(widget);
  // A wrapped label would take the narrowest width it can; give it its text
  // on one line up to a limit, so the fields keep most of the card.
  caption->setMinimumWidth(std::min(caption->fontMetrics().horizontalAdvance(caption->text()), 116));
  grid_->addWidget(caption, rows_, 0, Qt::AlignVCenter);
  grid_->addWidget(widget, rows_, 1);
  // rows_ is the next free grid row, shared with add_full, so fields appear in the order of the
  // calls.
  ++rows_;
  return widget;
}

QWidget* Form::add_full(QWidget* widget) {
  grid_->addWidget(widget, rows_, 0, 1, 2);
  ++rows_;
  return widget;
}

// ParamsPanel ---------------------------------------------------------------

ParamsPanel::ParamsPanel(QWidget* parent)
    : QScrollArea(parent),
      clip_box_(new QWidget),
      defaults_box_(new QWidget),
      confirm_([](QWidget* owner, const QString& title, const QString& text) {
        // The default way to ask is a modal box. Closing it or pressing Escape counts as Cancel,
        // so only an explicit Yes returns true.
        QMessageBox box(QMessageBox::Question, title, QString(),
                        QMessageBox::Yes | QMessageBox::Cancel, owner);
        // Rich text is needed for the <pre> block, whose fixed-width font keeps the columns
        // aligned; the text is escaped so that it is not read as markup.
        box.setTextFormat(Qt::RichText);
        box.setText(QStringLiteral("<pre>") + text.toHtmlEscaped() + QStringLiteral("</pre>"));
        return box.exec() == QMessageBox::Yes;
      }) {
  setObjectName(QStringLiteral("SidePanel"));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setStyleSheet(panel_style());

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("SidePanel"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  // Both boxes need their layout from the start: clear_box and the show methods use it without
  // checking.
  for (QWidget* box : {clip_box_, defaults_box_}) {
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  clip_box_->setObjectName(QStringLiteral("ClipBox"));
  defaults_box_->setObjectName(QStringLiteral("DefaultsBox"));
  column->addWidget(heading(QStringLiteral("Scene parameters")));
  column->addWidget(clip_box_);
  column->addSpacing(10);
  column->addWidget(heading(QStringLiteral("Defaults")));
  column->addWidget(defaults_box_);
  column->addStretch(1);
  // The scroll area now owns the content, which fit_width reaches through widget().
  setWidget(content);

  // Starts with the hint to select a clip; the defaults box stays empty until show_defaults is
  // called.
  show_clip(std::nullopt);
}

// Replaces the modal question, so that applying to all clips can be answered in another way.
void ParamsPanel::set_confirm(Confirm confirm) { confirm_ = std::move(confirm); }

// `index` is the position in time order, counted from zero. The badge shows it plus one, while
// remove_poi sends it as it is, so index 0 is the row marked 1.
QWidget* ParamsPanel::poi_row(int index, double t) {
  // Seeks to the full value, although the row shows only three decimals.
  auto* row = new PoiRow([this, t] { Q_EMIT seek(t); });
  row->setObjectName(QStringLiteral("PoiRow"));
  // Has the row repainted when the mouse enters or leaves it, for the :hover border in the panel's
  // style.
  row->setAttribute(Qt::WA_Hover);
  row->setCursor(Qt::PointingHandCursor);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(6, 3, 4, 3);

  auto* badge = new QLabel(QString::number(index + 1));
  badge->setObjectName(QStringLiteral("PoiBadge"));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedWidth(20);
  auto* time = new QLabel(QString::number(t, 'f', 3) + QStringLiteral(" s"));
  time->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* remove = new QPushButton(QStringLiteral("×"));
  remove->setObjectName(QStringLiteral("PoiRemove"));
  remove->setFlat(true);
  remove->setFocusPolicy(Qt::NoFocus);
  remove->setToolTip(QStringLiteral("Remove this POI"));
  connect(remove, &QPushButton::clicked, this, [this, index] { Q_EMIT remove_poi(index); });

  layout->addWidget(badge);
  layout->addWidget(time, 1);
  layout->addWidget(remove);
  return row;
}

// The field of a clip form with its "↺" beside it, shown while the clip
// overrides the key (and keeping its room otherwise, so fields line up).
QWidget* ParamsPanel::with_reset(const QString& filename, const char* key, QWidget* field,
                                 bool overridden) {
  auto* holder = new QWidget;
  // Named after its key, so a setting's field can be found by that name.
  holder->setObjectName(QLatin1String(key));
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* reset = new QPushButton(QStringLiteral("↺"));
  reset->setObjectName(QStringLiteral("Reset"));
  reset->setFlat(true);
  reset->setFocusPolicy(Qt::NoFocus);
  reset->setToolTip(QStringLiteral("Back to the game default"));
  QSizePolicy policy = reset->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  reset->setSizePolicy(policy);
  reset->setVisible(overridden);
  connect(reset, &QPushButton::clicked, this, [this, filename, key] {
    // The invalid QVariant asks for the override to be dropped, unlike a patch that stores the
    // default's present value as an override.
    Q_EMIT clip_patch(filename, {{QLatin1String(key), QVariant()}});
  });
  layout->addWidget(field, 1);
  layout->addWidget(reset);
  return holder;
}

// Rebuilds the clip form. Values come from the merged clip, while the clip's own state tells
// whether each is an override. Without a clip only the hint is shown, and the panel keeps its
// present minimum width.
void ParamsPanel::show_clip(const std::optional<Clip>& clip) {
  clear_box(clip_box_);
  if (!clip) {
    clip_box_->layout()->addWidget(muted(QStringLiteral("Select a clip…")));
    return;
  }
  const QString filename = QString::fromStdString(clip->filename);
  const ClipState& st = clip->state;
  const MergedClip& m = clip->merged;
  auto* form = new Form;

  auto* name = muted(filename);
  QFont bold = name->font();
  bold.setWeight(QFont::DemiBold);
  name->setFont(bold);
  form->add_full(name);

  form->add_full(new QLabel(QStringLiteral("POIs (%1)").arg(st.pois.size())));
  if (st.pois.empty()) {
    form->add_full(muted(QStringLiteral("no POIs — press [ to add one at the playhead")));
  }
  // Sorts a copy, leaving the clip untouched: POIs at 7.5 and 2.0 give row 1 at 2.000 s and row 2
  // at 7.500 s. Receivers of remove_poi must count in this same order.
  std::vector<double> pois = st.pois;
  std::sort(pois.begin(), pois.end());
  for (std::size_t i = 0; i < pois.size(); ++i) form->add_full(poi_row(static_cast<int>(i), pois[i]));

  // The outer lambda may capture by reference, since it is called only within this method; the
  // handler inside outlives it and so copies the file name and key.
  const auto number = [&](const NumberRow& row, double value, bool overridden) {
    auto* field = new NumberField(row.minimum, row.maximum, row.step, value);
    connect(field, &NumberField::committed, this, [this, filename, key = row.key](double v) {
      Q_EMIT clip_patch(filename, {{QLatin1String(key), v}});
    });
    form->add(QLatin1String(row.clip_label), with_reset(filename, row.key, field, overridden),
              overridden);
  };
  const auto check = [&](const char* key, const QString& label, const QString& text, bool value,
                         bool overridden) {
    auto* box = new QCheckBox;
    // Set before toggled is connected, so showing a clip does not create an override.
    box->setChecked(value);
    box->setFocusPolicy(Qt::NoFocus);
    box->setToolTip(text);
    // The box has no text of its own, as the wording sits in a separate label, so assistive tools
    // get it from here.
    box->setAccessibleName(text);
    connect(box, &QCheckBox::toggled, this, [this, filename, key](bool on) {
      Q_EMIT clip_patch(filename, {{QLatin1String(key), on}});
    });
    form->add(label, with_reset(filename, key, wrapped_check(box, text), overridden), overridden);
  };

  number(SCENE_NUMBERS[0], m.x2, st.x2.has_value());
  number(SCENE_NUMBERS[1], m.y2, st.y2.has_value());
  check("slow_mo", QStringLiteral("Replay + slow-mo"), QStringLiteral("add 0.5× slow replay per POI"),
        m.slow_mo, st.slow_mo.has_value());
  number(SLOW_NUMBERS[0], m.x3, st.x3.has_value());
  number(SLOW_NUMBERS[1], m.y3, st.y3.has_value());
  check("show_label", QStringLiteral("Scene label"), QStringLiteral("overlay the scene-number label"),
        m.show_label, st.show_label.has_value());
  number(GAIN, m.audio_gain_db, st.audio_gain_db.has_value());

  // A copy of the label as it was when the form was built; the handler below compares against it.
  const std::optional<QString> stored_label =
      st.label_override ? std::optional(QString::fromStdString(*st.label_override)) : std::nullopt;
  auto* label = line_edit(stored_label.value_or(QString()), QStringLiteral("e.g. Block by Player"));
  label->setObjectName(QStringLiteral("label_override"));
  // Sent only when it changed: leaving the field untouched stores nothing.
  connect(label, &QLineEdit::editingFinished, this, [this, filename, label, stored_label] {
    const QString text = label->text().trimmed();
    // An entry of spaces only counts as empty and asks for the override to be removed, while "
    // Block " is sent as "Block".
    const std::optional<QString> value = text.isEmpty() ? std::nullopt : std::optional(text);
    if (value == stored_label) return;
    Q_EMIT clip_patch(filename, {{QStringLiteral("label_override"), value ? QVariant(*value) : QVariant()}});
  });
  // No override mark or reset button here: emptying the field does the same job.
  form->add(QStringLiteral("Label override"), label);

  auto* apply = new QPushButton(QStringLiteral("Apply these settings to all scenes"));
  apply->setObjectName(QStringLiteral("apply_all"));
  theme::flag(apply, "primary");
  apply->setFocusPolicy(Qt::NoFocus);
  apply->setToolTip(QStringLiteral(
      "Sets before/after, slow-mo, label and audio gain to this clip's values for every clip "
      "(POIs and label overrides untouched)"));
  // The values are copied when the form is built, not read from the fields on the click. The same
  // map is described in the question and then sent, so the user confirms exactly what goes out.
  connect(apply, &QPushButton::clicked, this, [this, values = apply_values(m)] {
    if (confirm_(this, QStringLiteral("Apply to all clips?"), apply_confirmation_text(values))) {
      Q_EMIT apply_all(values);
    }
  });
  form->add_full(apply);
  clip_box_->layout()->addWidget(form);
  fit_width();
}

// Called after a form has been added. Activating the layout first makes the size hint count the
// new form.
void ParamsPanel::fit_width() {
  // The column is never narrower than its forms: nothing is cut at its
  // right edge, whatever size the window has.
  widget()->layout()->activate();
  // The vertical scroll bar's width is included even while it is hidden, so its appearance does
  // not cover the fields; there is no horizontal bar to reach them with. A content minimum of 300,
  // a bar of 15 and a frame of 1 would give 317.
  setMinimumWidth(widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() + 2 * frameWidth());
}

void ParamsPanel::show_defaults(const Defaults& d) {
  clear_box(defaults_box_);
  auto* form = new Form;
  // Handlers take their own copy of this lambda, which holds nothing but `this`.
  const auto patch = [this](const char* key, const QVariant& value) {
    Q_EMIT defaults_patch({{QLatin1String(key), value}});
  };

  // The references point at the constant tables above, so the keys taken from them stay valid
  // after this method ends.
  const std::pair<const NumberRow&, double> numbers[] = {
      {SCENE_NUMBERS[0], d.x2}, {SCENE_NUMBERS[1], d.y2}, {SLOW_NUMBERS[0], d.x3},
      {SLOW_NUMBERS[1], d.y3},  {GAIN, d.audio_gain_db},
  };
  for (const auto& [row, value] : numbers) {
    auto* field = new NumberField(row.minimum, row.maximum, row.step, value);
    field->setObjectName(QLatin1String(row.key));
    connect(field, &NumberField::committed, this, [patch, key = row.key](double v) { patch(key, v); });
    form->add(QLatin1String(row.defaults_label), field);
  }

  // Here the text is short enough for the check box to carry itself, without a wrapping label or a
  // reset button.
  const auto check = [&](const char* key, const QString& label, bool value) {
    auto* box = new QCheckBox(QStringLiteral("Default on"));
    box->setObjectName(QLatin1String(key));
    box->setChecked(value);
    box->setFocusPolicy(Qt::NoFocus);
    connect(box, &QCheckBox::toggled, this, [patch, key](bool on) { patch(key, on); });
    form->add(label, box);
  };
  check("slow_mo", QStringLiteral("Slow-mo"), d.slow_mo);
  check("show_label", QStringLiteral("Scene label"), d.show_label);

  // Text is sent exactly as typed, and only when it changed.
  const auto text = [&](const char* key, const QString& label, const std::string& value,
                        const QString& placeholder, const QString& tooltip) {
    // Kept as the basis for comparison. Unlike the label override, the text is not trimmed, and an
    // emptied field is sent as an empty string, not as an invalid QVariant.
    const QString shown = QString::fromStdString(value);
    auto* edit = line_edit(shown, placeholder);
    edit->setObjectName(QLatin1String(key));
    edit->setToolTip(tooltip);
    connect(edit, &QLineEdit::editingFinished, this, [patch, key, edit, shown] {
      if (edit->text() != shown) patch(key, edit->text());
    });
    form->add(label, edit);
  };
  {
    // A template that cannot fill a label is named as it is typed and is
    // not stored, so no render fails on it later.
    const QString shown = QString::fromStdString(d.label_template);
    auto* edit = line_edit(shown, QStringLiteral("Scene {n}"));
    edit->setObjectName(QStringLiteral("label_template"));
    const auto made = with_error_line(edit);
    QWidget* field = made.first;
    QLabel* error = made.second;
    // Tries the template with the real formatter and scene number 1; the exception's message is
    // the reason shown, and an empty string means it works.
    const auto problem = [](const QString& text) -> QString {
      try {
        format_label_template(text.toStdString(), 1);
        return {};
      } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
      }
    };
    // Connected after the text is set, so a stored template is not checked until it is edited. The
    // label is the context object, which ends the connection when the label is destroyed.
    connect(edit, &QLineEdit::textChanged, error, [error, problem](const QString& text) {
      const QString why = problem(text);
      error->setText(why);
      error->setVisible(!why.isEmpty());
    });
    connect(edit, &QLineEdit::editingFinished, this, [patch, edit, shown, problem] {
      // A faulty template stays in the field with its message showing, but no patch is sent, so
      // the stored one remains in force.
      if (edit->text() != shown && problem(edit->text()).isEmpty()) patch("label_template", edit->text());
    });
    form->add(QStringLiteral("Label template"), field);
  }

  auto* fps = new NumberBox(24, 120, 1, 0);
  fps->setObjectName(QStringLiteral("output_fps"));
  // Set before valueChanged is connected: a stored value outside 24 to 120 is shown clamped,
  // without sending a patch.
  fps->setValue(d.output_fps);
  const auto fps_made = with_error_line(fps);
  QWidget* fps_field = fps_made.first;
  QLabel* fps_error = fps_made.second;
  // A refused entry sends no patch; the message stays until the value next changes.
  connect(fps, &NumberBox::refused, fps_error, [fps_error](const QString& reason) {
    fps_error->setText(reason);
    fps_error->show();
  });
  connect(fps, &QDoubleSpinBox::valueChanged, this, [patch, fps_error](double v) {
    fps_error->hide();
    // Sent as an int, where the other numbers go out as doubles. lround guards against a value
    // just under a whole number, which the cast alone would cut down by one.
    patch("output_fps", static_cast<int>(std::lround(v)));
  });
  form->add(QStringLiteral("Output fps"), fps_field);

  text("game_name", QStringLiteral("Game name"), d.game_name, QStringLiteral("e.g. Home Gym May 15"),
       QStringLiteral("Prefix for the output folder and file names under .output/"));
  defaults_box_->layout()->addWidget(form);
  // Either form may be the wider one, so the width is measured again here as well.
  fit_width();
}

}  // namespace skarvel::editor
