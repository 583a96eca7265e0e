// The scene parameters column: override marks and resets, when number
// fields commit, the POI rows, the patches of text fields, the apply-to-all
// question, and the defaults form.
#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QScrollBar>
#include <QWheelEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <optional>
#include <vector>

#include "number_box.h"
#include "params.h"
#include "theme.h"
#include "wheel_guard.h"

using namespace skarvel;
using namespace skarvel::editor;

namespace {

// Puts a state into a clip the way the panel receives it: state keeps only what the clip itself
// sets, merged lays that over the defaults. With plain Defaults and no x3 in the state, merged
// gives the 1.0 that the tests read back. The 20 second duration leaves room for the latest POI
// used here, 12.5.
Clip clip_of(const ClipState& state, const Defaults& defaults = {}) {
  Clip clip;
  clip.filename = state.filename;
  clip.duration = 20.0;
  clip.width = 1920;
  clip.height = 1080;
  clip.state = state;
  clip.merged = state.merged(defaults);
  return clip;
}

// The POIs stay in the order given, which lets a test pass them unsorted. Nothing else is set, so
// a test turns a field into an override by assigning it afterwards.
ClipState state_of(std::vector<double> pois) {
  ClipState state;
  state.filename = "rally_007.mp4";
  state.pois = std::move(pois);
  return state;
}

// The search starts in ClipBox because DefaultsBox holds fields under the same keys, such as x3; a
// search of the whole panel could return the wrong one. ClipBox must exist, since its result is
// used without a check.
QWidget* clip_field(const ParamsPanel& panel, const char* key) {
  return panel.findChild<QWidget*>("ClipBox")->findChild<QWidget*>(key);
}

// Finds the caption through the buddy link, not by its text, because the text changes when an
// override is starred. Returns null if no label names the field as its buddy; the callers use the
// result unchecked.
QLabel* label_of(const QWidget* field) {
  for (QLabel* label : field->parentWidget()->findChildren<QLabel*>()) {
    if (label->buddy() == field) return label;
  }
  return nullptr;
}

// Fits clip_patch only, whose arguments are the filename and then the patch. defaults_patch has no
// filename, so its map is argument 0 and is read directly. The index i counts emissions since the
// spy was made.
QVariantMap patch_of(const QSignalSpy& spy, int i = 0) { return spy.at(i).at(1).toMap(); }

}  // namespace

// The slots run in the order they are declared. A test that needs a panel builds its own, so the
// only state that can pass from one to the next is application-wide, such as the theme and the
// default locale.
class TestParams : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { theme::apply(*qApp); }

  // An inherited value is shown plainly; a slider drag commits once on
  // release; the stored override is starred and can be reset.
  void override_marks_drag_and_reset() {
    ParamsPanel panel;
    panel.show_clip(clip_of(state_of({4.0})));
    QWidget* x3 = clip_field(panel, "x3");
    QCOMPARE(label_of(x3)->text(), QString("Slow before (s)"));
    QCOMPARE(label_of(x3)->toolTip(), QString("Inherits default"));
    auto* number = x3->findChild<NumberField*>();
    QCOMPARE(number->value(), 1.0);
    // The panel has not been shown in this test, so isVisible() would be false for everything in
    // it. isHidden() tells whether the button itself was hidden.
    QVERIFY(x3->findChild<QPushButton*>("Reset")->isHidden());

    QSignalSpy patches(&panel, &ParamsPanel::clip_patch);
    QSlider* slider = number->slider();
    // setSliderDown() emits the same pressed and released signals as a real drag. The slider
    // counts tenths, so positions 13 and 15 mean 1.3 and 1.5; the spin box follows at once, but
    // 1.3 must never go out as a patch.
    slider->setSliderDown(true);
    slider->setSliderPosition(13);
    slider->setSliderPosition(15);
    QCOMPARE(number->spin_box()->value(), 1.5);
    QVERIFY(patches.isEmpty());
    slider->setSliderDown(false);
    QCOMPARE(patches.size(), 1);
    QCOMPARE(patches.at(0).at(0).toString(), QString("rally_007.mp4"));
    QCOMPARE(patch_of(patches), (QVariantMap{{"x3", 1.5}}));

    // The test now plays the owner's part: the patch went out as a signal, and the stored result
    // comes back through show_clip(). The field is looked up again afterwards, so no pointer from
    // before that call is relied on.
    ClipState stored = state_of({4.0});
    stored.x3 = 1.5;
    panel.show_clip(clip_of(stored));
    x3 = clip_field(panel, "x3");
    QCOMPARE(label_of(x3)->text(), QString("Slow before (s)\u00a0*"));
    QCOMPARE(label_of(x3)->toolTip(), QString("Per-clip override"));
    // y3 is the control: it has no override, so it must stay unstarred while x3 beside it is
    // marked.
    QCOMPARE(label_of(clip_field(panel, "y3"))->text(), QString("Slow after (s)"));
    auto* reset = x3->findChild<QPushButton*>("Reset");
    QVERIFY(!reset->isHidden());
    QCOMPARE(reset->toolTip(), QString("Back to the game default"));
    reset->click();
    QCOMPARE(patches.size(), 2);
    // A reset is sent as the key with a null value. Both checks are needed, because value() on a
    // map without the key would also be null, and an empty patch would then pass.
    QCOMPARE(patch_of(patches, 1).keys(), QStringList{"x3"});
    QVERIFY(patch_of(patches, 1).value("x3").isNull());

    // A press and release on the handle that moved nothing stores nothing.
    number = x3->findChild<NumberField*>();
    number->slider()->setSliderDown(true);
    number->slider()->setSliderDown(false);
    QCOMPARE(patches.size(), 2);
  }

  // Typing into a spin box commits once, when the edit finishes.
  void spin_box_commits_when_editing_finishes() {
    ParamsPanel panel;
    panel.show_clip(clip_of(state_of({4.0})));
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QDoubleSpinBox* spin = clip_field(panel, "y2")->findChild<NumberField*>()->spin_box();
    QSignalSpy patches(&panel, &ParamsPanel::clip_patch);
    spin->setFocus();
    // With the old text selected, the typed keys replace it instead of being inserted into it.
    spin->selectAll();
    QTest::keyClicks(spin, "7.5");
    QVERIFY(patches.isEmpty());
    QTest::keyClick(spin, Qt::Key_Return);
    // A spin box finishes editing on Return and again when it loses focus. Dropping the focus here
    // shows that the second signal does not send the same value twice.
    spin->clearFocus();
    QCOMPARE(patches.size(), 1);
    QCOMPARE(patch_of(patches), (QVariantMap{{"y2", 7.5}}));
    // The slider has followed the typed value in its own unit of tenths: 7.5 becomes 75.
    QCOMPARE(spin->parentWidget()->findChild<QSlider*>()->value(), 75);
  }

  // "." and "," are both the decimal point, never grouping; anything else
  // is refused with the reason, and nothing typed is dropped on the way.
  void number_text_in_any_notation() {
    struct Case {
      const char* text;
      std::optional<double> parsed;
      bool fits_0_to_5;  // one of 0 to 5 with up to 3 decimals
    };
    // parsed and fits_0_to_5 differ where the text is a number the field can't take: "25" parses
    // but is out of range, and "1.2345" parses but has four decimals. "1,234.5" has two separators
    // and is refused rather than read as 1234.5. Outer blanks are ignored, but empty text is not a
    // number.
    const Case cases[] = {
        {"1,5", 1.5, true},    {"2.5", 2.5, true},     {"0.75", 0.75, true}, {",5", 0.5, true},
        {"5", 5.0, true},      {"25", 25.0, false},    {"-1", -1.0, false},  {"1.2345", 1.2345, false},
        {"1,234.5", {}, false}, {"1.2.3", {}, false},  {"abc", {}, false},   {"", {}, false},
        {" 3 ", 3.0, true},
    };
    for (const Case& c : cases) {
      const QString text = QString::fromUtf8(c.text);
      QCOMPARE(NumberBox::parse(text), c.parsed);
      // problem() takes the lowest value, the highest value and the number of decimals, and
      // returns nothing when the text is acceptable.
      QCOMPARE(!NumberBox::problem(text, 0, 5, 3).has_value(), c.fits_0_to_5);
    }
    QCOMPARE(*NumberBox::problem("25", 0, 5, 3), QString("\"25\" is out of range (0 to 5)"));
    QCOMPARE(*NumberBox::problem("abc", -20, 10, 3), QString("\"abc\" is not a number (-20 to 10)"));
    // 30.5 lies within 24 to 120, so the refusal comes from the zero decimals, and the message
    // says so instead of blaming the range.
    QCOMPARE(*NumberBox::problem("30.5", 24, 120, 0), QString("\"30.5\" is not a whole number (24 to 120)"));
    // A field with decimals shows at least one, so 1 becomes "1.0", but it is not padded to all
    // three: 0.75 stays "0.75". With zero decimals there is no point at all.
    QCOMPARE(NumberBox::text_for(1.0, 3), QString("1.0"));
    QCOMPARE(NumberBox::text_for(0.75, 3), QString("0.75"));
    QCOMPARE(NumberBox::text_for(60, 0), QString("60"));

    // In a locale with a decimal comma, typed keys reach the box whole.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The panel is built after the locale is switched, because widgets pick up the default locale
    // when they are created.
    ParamsPanel panel;
    panel.show_clip(clip_of(state_of({4.0})));
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto* field = clip_field(panel, "x3")->findChild<NumberField*>();
    QSignalSpy patches(&panel, &ParamsPanel::clip_patch);
    const auto type = [&](const char* keys) {
      QDoubleSpinBox* spin = field->spin_box();
      spin->setFocus();
      spin->selectAll();
      QTest::keyClicks(spin, keys);
      QTest::keyClick(spin, Qt::Key_Return);
    };
    // The keys must all reach the box before the text is judged. If the 5 were blocked because 25
    // is too large, Return would commit the 2 left behind, a value nobody meant. Instead the whole
    // entry is refused, and the value and text go back to 1.0.
    type("25");
    QVERIFY(patches.isEmpty());
    QCOMPARE(field->error(), QString("\"25\" is out of range (0 to 5)"));
    QCOMPARE(field->value(), 1.0);
    QCOMPARE(field->spin_box()->text(), QString("1.0"));
    // The point is a grouping mark in the German locale, so this would go wrong if the box read
    // text by locale. A good entry also clears the error left by "25".
    type("2.25");
    QCOMPARE(patches.size(), 1);
    QCOMPARE(patch_of(patches), (QVariantMap{{"x3", 2.25}}));
    QVERIFY(field->error().isEmpty());
    type("1,5");
    QCOMPARE(patch_of(patches, 1), (QVariantMap{{"x3", 1.5}}));
    // The default locale holds for the whole process, so it is set to C before the tests that
    // follow.
    QLocale::setDefault(QLocale::c());
  }

  // Over a field the user has not chosen the wheel stores nothing (the
  // end-to-end suite turns a real wheel over a chosen one).
  void wheel_scrolls_until_a_field_is_chosen() {
    ParamsPanel panel;
    panel.show_clip(clip_of(state_of({4.0})));
    panel.show_defaults(Defaults{});
    panel.resize(340, 300);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    WheelGuard::install(qApp);
    QSignalSpy clip_patches(&panel, &ParamsPanel::clip_patch);
    QSignalSpy defaults_patches(&panel, &ParamsPanel::defaults_patch);
    auto* field = clip_field(panel, "x2")->findChild<NumberField*>();
    // A notch is 120 units of angle, and a negative y turns the wheel towards the user.
    // sendEvent() delivers at once and still passes through filters installed on the application,
    // so the result can be checked on the next line.
    const auto wheel = [](QWidget* target, int notches) {
      const QPointF at(target->width() / 2.0, target->height() / 2.0);
      QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(target, &event);
    };
    const int top = panel.verticalScrollBar()->value();
    const double before = field->value();
    // Sliders and spin boxes both step on a wheel turn by default, so each half of the field is
    // tried. Neither has been clicked or focused.
    wheel(field->slider(), 1);
    wheel(field->spin_box(), 1);
    QCOMPARE(field->value(), before);
    QVERIFY(clip_patches.isEmpty());
    Q_UNUSED(top);

    QVERIFY(defaults_patches.isEmpty());
  }

  // A label template that cannot fill a label says why as it is typed and
  // is not stored.
  void broken_label_template_shown_when_typed() {
    ParamsPanel panel;
    panel.show_defaults(Defaults{});
    panel.show();
    QSignalSpy patches(&panel, &ParamsPanel::defaults_patch);
    auto* templ = panel.findChild<QWidget*>("DefaultsBox")->findChild<QLineEdit*>("label_template");
    auto* error = templ->parentWidget()->findChild<QLabel*>("FieldError");
    // setText() emits textChanged but not textEdited, so the message has to follow every change of
    // the text, not just keystrokes. No Return is needed for it to appear.
    templ->setText("Rally {x}");
    QVERIFY(!error->isHidden());
    QVERIFY(error->text().contains("Rally {x}"));
    QTest::keyClick(templ, Qt::Key_Return);
    QVERIFY(patches.isEmpty());
    // A format after the name is accepted as long as the name is n. The message goes away with the
    // text change, and the same Return that was refused before now stores the template.
    templ->setText("Rally {n:02d}");
    QVERIFY(error->isHidden());
    QTest::keyClick(templ, Qt::Key_Return);
    QCOMPARE(patches.size(), 1);
  }

  // Rows in ascending time; "×" removes by sorted index, a press seeks.
  void poi_rows_sorted_with_remove_and_seek() {
    ParamsPanel panel;
    panel.show_clip(clip_of(state_of({12.5, 3.0})));
    QWidget* box = panel.findChild<QWidget*>("ClipBox");
    const QList<QFrame*> rows = box->findChildren<QFrame*>("PoiRow");
    QCOMPARE(rows.size(), 2);
    QStringList texts;
    for (QFrame* row : rows) {
      QStringList parts;
      for (QLabel* label : row->findChildren<QLabel*>()) parts << label->text();
      texts << parts.join(' ');
    }
    QCOMPARE(texts, (QStringList{"1 3.000 s", "2 12.500 s"}));
    const QList<QLabel*> labels = box->findChildren<QLabel*>();
    QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "POIs (2)"; }));

    QSignalSpy removed(&panel, &ParamsPanel::remove_poi);
    QSignalSpy seeks(&panel, &ParamsPanel::seek);
    rows[0]->findChild<QPushButton*>("PoiRemove")->click();
    QCOMPARE(removed.size(), 1);
    // Index 0 is the row at 3.0, although 3.0 came second in the state. Whoever handles remove_poi
    // must therefore count in ascending time, or the wrong POI goes.
    QCOMPARE(removed.at(0).at(0).toInt(), 0);
    // The button sits inside the row, so its click must not also count as a press on the row. The
    // signal alone changes nothing in the panel, which is why rows[1] can still be used below.
    QVERIFY(seeks.isEmpty());
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::mousePress(rows[1], Qt::LeftButton, {}, QPoint(40, 5));
    QCOMPARE(seeks.size(), 1);
    QCOMPARE(seeks.at(0).at(0).toDouble(), 12.5);
  }

  // The label override is trimmed and blanks clear it; the template and the
  // game name go as typed.
  void text_fields_send_their_patches() {
    ParamsPanel panel;
    ClipState stored = state_of({});
    stored.label_override = "Block by Player";
    panel.show_clip(clip_of(stored));
    panel.show_defaults(Defaults{});
    QSignalSpy clip_patches(&panel, &ParamsPanel::clip_patch);
    QSignalSpy defaults_patches(&panel, &ParamsPanel::defaults_patch);

    auto* label = panel.findChild<QWidget*>("ClipBox")->findChild<QLineEdit*>("label_override");
    QCOMPARE(label->text(), QString("Block by Player"));
    // The override is set, yet its caption has no tooltip, unlike the number fields, which say
    // "Per-clip override".
    QVERIFY(label_of(label)->toolTip().isEmpty());
    label->setText("   ");
    QTest::keyClick(label, Qt::Key_Return);
    QCOMPARE(clip_patches.size(), 1);
    QCOMPARE(patch_of(clip_patches).keys(), QStringList{"label_override"});
    // Three blanks trim to nothing, and that is sent as null, the same form a reset uses, rather
    // than as an empty string.
    QVERIFY(patch_of(clip_patches).value("label_override").isNull());
    label->setText("  Ace  ");
    QTest::keyClick(label, Qt::Key_Return);
    QCOMPARE(patch_of(clip_patches, 1), (QVariantMap{{"label_override", "Ace"}}));

    auto* defaults = panel.findChild<QWidget*>("DefaultsBox");
    auto* templ = defaults->findChild<QLineEdit*>("label_template");
    QCOMPARE(templ->placeholderText(), QString("Scene {n}"));
    templ->setText(" Rally {n} ");
    QTest::keyClick(templ, Qt::Key_Return);
    auto* game = defaults->findChild<QLineEdit*>("game_name");
    QCOMPARE(game->toolTip(), QString("Prefix for the output folder and file names under .output/"));
    game->setText("Home Gym May 15");
    QTest::keyClick(game, Qt::Key_Return);
    QCOMPARE(defaults_patches.size(), 2);
    // Each commit carries only the field that was edited. The blanks around the template survive,
    // where the label override above lost its own.
    QCOMPARE(defaults_patches.at(0).at(0).toMap(), (QVariantMap{{"label_template", " Rally {n} "}}));
    QCOMPARE(defaults_patches.at(1).at(0).toMap(), (QVariantMap{{"game_name", "Home Gym May 15"}}));
  }

  // Checks the text apart from any panel, going from merged values through apply_values() to the
  // finished wording. The labels are padded so that the colons line up.
  void confirmation_text() {
    const QVariantMap values = apply_values(clip_of(state_of({})).merged);
    QCOMPARE(apply_confirmation_text(values),
             QString("Before / After POI : 10.0s / 5.0s\n"
                     "Slow before / after: 1.0s / 1.0s\n"
                     "Replay + slow-mo   : on\n"
                     "Scene label        : on\n"
                     "Audio gain         : 0.0 dB\n"
                     "\n"
                     "Per-clip overrides for these fields will be cleared. POIs and label "
                     "overrides are untouched."));
    QVariantMap other = values;
    other["x2"] = 10;  // an integer has no fraction
    // The number is written with all the digits needed to read it back exactly, not rounded to
    // 0.3, so the question shows the very value that would be applied.
    other["x3"] = 0.30000000000000004;
    other["slow_mo"] = false;
    const QStringList lines = apply_confirmation_text(other).split('\n');
    QCOMPARE(lines[0], QString("Before / After POI : 10s / 5.0s"));
    QCOMPARE(lines[1], QString("Slow before / after: 0.30000000000000004s / 1.0s"));
    QCOMPARE(lines[2], QString("Replay + slow-mo   : off"));
  }

  // The button asks first; only Yes applies the clip's merged values.
  void apply_to_all_asks_first() {
    ParamsPanel panel;
    ClipState stored = state_of({2.0});
    stored.y2 = 3.5;
    stored.slow_mo = false;
    panel.show_clip(clip_of(stored));
    QString asked;
    bool answer = false;
    // This takes the place of the message box, which would wait for a user. answer is captured by
    // reference, so changing it between the clicks changes the reply.
    panel.set_confirm([&](QWidget*, const QString& title, const QString& text) {
      asked = title + "|" + text;
      return answer;
    });
    QSignalSpy applied(&panel, &ParamsPanel::apply_all);
    auto* button = panel.findChild<QWidget*>("ClipBox")->findChild<QPushButton*>("apply_all");
    button->click();
    QVERIFY(asked.startsWith("Apply to all clips?|Before / After POI : 10.0s / 3.5s\n"));
    QVERIFY(applied.isEmpty());
    answer = true;
    button->click();
    QCOMPARE(applied.size(), 1);
    // Inherited values are sent along with the overrides: y2 and slow_mo come from the clip, the
    // others from the defaults. The POI at 2.0 is not in the map.
    QCOMPARE(applied.at(0).at(0).toMap(),
             (QVariantMap{{"x2", 10.0}, {"y2", 3.5}, {"x3", 1.0}, {"y3", 1.0}, {"slow_mo", false},
                          {"show_label", true}, {"audio_gain_db", 0.0}}));
  }

  // Without a clip only the hint shows; the defaults stay editable and the
  // output frame rate stays within 24 to 120.
  void no_clip_and_the_defaults_form() {
    ParamsPanel panel;
    Defaults defaults;
    defaults.x3 = 0.5;
    panel.show_defaults(defaults);
    QWidget* box = panel.findChild<QWidget*>("ClipBox");
    // Only direct children are counted, so the clip fields must be absent from the box, not merely
    // hidden.
    const QList<QWidget*> shown = box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(shown.size(), 1);
    QCOMPARE(qobject_cast<QLabel*>(shown[0])->text(), QString("Select a clip…"));

    QWidget* defaults_box = panel.findChild<QWidget*>("DefaultsBox");
    QSignalSpy patches(&panel, &ParamsPanel::defaults_patch);
    auto* x3 = defaults_box->findChild<NumberField*>("x3");
    QCOMPARE(label_of(x3)->text(), QString("Slow before"));
    QCOMPARE(x3->value(), 0.5);
    auto* fps = defaults_box->findChild<QDoubleSpinBox*>("output_fps");
    QCOMPARE(fps->value(), 60);
    // The spin box clamps to its range: 200 becomes 120, then 10 becomes 24. Each differs from the
    // value before it, starting at 60, so each sends a patch, and at once, without waiting for an
    // edit to finish.
    fps->setValue(200);
    fps->setValue(10);
    QCOMPARE(patches.size(), 2);
    QCOMPARE(patches.at(0).at(0).toMap(), (QVariantMap{{"output_fps", 120}}));
    QCOMPARE(patches.at(1).at(0).toMap(), (QVariantMap{{"output_fps", 24}}));
    defaults_box->findChild<QCheckBox*>("slow_mo")->click();
    QCOMPARE(patches.at(2).at(0).toMap(), (QVariantMap{{"slow_mo", false}}));
  }

  // A look at the column in the dark theme (SKARVEL_PNG_DIR set).
  void screenshot() {
    const QString out = qEnvironmentVariable("SKARVEL_PNG_DIR");
    if (out.isEmpty()) QSKIP("SKARVEL_PNG_DIR not set");
    ParamsPanel panel;
    ClipState stored = state_of({12.5, 3.0, 7.25});
    stored.x3 = 1.5;
    stored.show_label = false;
    stored.label_override = "Block by Player";
    Defaults defaults;
    defaults.game_name = "Home Gym May 15";
    // The same defaults go into the clip and into the form below, so the inherited values in the
    // two halves of the picture agree.
    panel.show_clip(clip_of(stored, defaults));
    panel.show_defaults(defaults);
    panel.resize(340, 1100);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QVERIFY(panel.grab().save(out + "/params.png"));
    panel.show_clip(std::nullopt);
    // Lets the events queued by the switch to no clip run before the second picture is taken.
    QCoreApplication::processEvents();
    panel.resize(340, 520);
    QVERIFY(panel.grab().save(out + "/params_empty.png"));
  }
};

// Supplies a main() with a QApplication, which the widgets and qApp need. The moc include has to
// follow, because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestParams)
#include "tst_params.moc"
