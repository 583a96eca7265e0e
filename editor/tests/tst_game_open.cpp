// Opening a game that was never opened, on the offscreen platform: the
// probes run in the background while the window stays live, a second open
// is refused, the clip list appears once the probes are in, a failed open
// is reported, and closing the window during an open ends it cleanly.
// A fake ffprobe holds every probe until the test opens its gate.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <memory>

#include "cliplist.h"
#include "editor_window.h"
#include "library_page.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "test_support.h"
#include "theme.h"

using namespace skarvel;
using namespace skarvel::editor;
namespace fs = std::filesystem;

namespace {

constexpr const char* SLOW = "game_20260912_1830";
constexpr const char* OTHER = "game_20260913_1000";
constexpr const char* BROKEN = "game_20260914_1000";

QString id_of(const char* id) { return QString::fromLatin1(id); }

QWidget* editor_columns(EditorWindow& w) { return w.pages()->widget(1)->findChild<QSplitter*>(); }

QPushButton* games_button(EditorWindow& w) {
  for (QPushButton* button : w.findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("◂ Games")) return button;
  }
  return nullptr;
}

}  // namespace

class GameOpenTest : public QObject {
  Q_OBJECT

 private:
  test::TempDir tmp_;
  test::TempDir settings_dir_;
  fs::path library_ = tmp_ / "games";
  fs::path gate_ = tmp_ / "gate";        // probes run once it exists
  fs::path probing_ = tmp_ / "probing";  // a probe has begun
  std::unique_ptr<test::FakeTools> tools_;

  std::unique_ptr<EditorWindow> make_window() {
    auto window = std::make_unique<EditorWindow>(QString::fromStdString(library_.string()));
    window->prompts().open_failed = [](QWidget*, const QString& message) { QFAIL(qPrintable(message)); };
    window->show();
    return window;
  }

 private Q_SLOTS:
  void initTestCase() {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings_dir_.path().string()));
    theme::apply(*qApp);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) test::copy_clip({.seconds = 1.0}, library_ / SLOW / name);
    test::write_text(library_ / SLOW / "game.json", R"({"game": {"title": "Home vs. Hawks"}})");
    test::copy_clip({.seconds = 1.0}, library_ / OTHER / "z.mp4");
    test::copy_clip({.seconds = 1.0}, library_ / BROKEN / "y.mp4");
    test::write_text(library_ / BROKEN / "clips.json", "{not json");

    const std::string real = find_on_path("ffprobe");
    QVERIFY(!real.empty());
    tools_ = std::make_unique<test::FakeTools>();
    tools_->add("ffprobe", ": > '" + probing_.string() + "'\nwhile [ ! -e '" + gate_.string() +
                               "' ]; do sleep 0.02; done\nexec '" + real + "' \"$@\"\n");
  }

  // Every test opens the slow game as never opened before.
  void init() {
    _clear_probe_cache();
    for (const fs::path& p : {gate_, probing_, library_ / SLOW / ".cache", library_ / SLOW / "clips.json"}) {
      fs::remove_all(p);
    }
  }

  void coldOpenKeepsTheWindowLive() {
    auto w = make_window();
    w->open_game(id_of(SLOW));
    QVERIFY(w->opening());
    QVERIFY(!w->session());
    QCOMPARE(w->pages()->currentIndex(), 1);
    QCOMPARE(editor_columns(*w)->cursor().shape(), Qt::WaitCursor);
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(w->status_label()->text(), QStringLiteral("Opening Home vs. Hawks…"));

    // The GUI thread serves its events while the probes wait at the gate.
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    QTRY_VERIFY(ticks >= 10);
    QTRY_VERIFY(fs::exists(probing_));
    QVERIFY(w->opening());

    // Another game is refused while this one opens; the picker keeps it.
    const int other = w->game_picker()->findData(id_of(OTHER));
    w->game_picker()->setCurrentIndex(other);
    Q_EMIT w->game_picker()->activated(other);
    QCOMPARE(w->status_label()->text(), QStringLiteral("A game is still opening; switch games when it has opened."));
    QCOMPARE(w->status_label()->property("status").toString(), QStringLiteral("error"));
    QCOMPARE(w->game_picker()->currentData().toString(), id_of(SLOW));
    Q_EMIT w->library_page()->open_game(id_of(OTHER));
    QVERIFY(w->opening());

    // The Games button still works.
    QPushButton* back = games_button(*w);
    QVERIFY(back);
    back->click();
    QCOMPARE(w->pages()->currentIndex(), 0);

    test::write_text(gate_, "");
    QTRY_VERIFY_WITH_TIMEOUT(w->session(), 20000);
    QVERIFY(!w->opening());
    QCOMPARE(w->session()->game_id(), std::string(SLOW));
    QCOMPARE(w->clip_list()->filenames(), (QStringList{"a.mp4", "b.mp4", "c.mp4"}));
    QCOMPARE(w->active(), QStringLiteral("a.mp4"));
    QCOMPARE(editor_columns(*w)->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(w->status_label()->text(), QString());
    // The user went back to the games: they stay there, and the game is open.
    QCOMPARE(w->pages()->currentIndex(), 0);
    w->open_game(id_of(SLOW));
    QCOMPARE(w->pages()->currentIndex(), 1);
  }

  void failedOpenIsReported() {
    auto w = make_window();
    QStringList reported;
    w->prompts().open_failed = [&](QWidget*, const QString& message) { reported << message; };
    w->open_game(id_of(BROKEN));
    QTRY_COMPARE(reported.size(), 1);
    QVERIFY2(reported.front().contains(QStringLiteral("clips.json")), qPrintable(reported.front()));
    QVERIFY(!w->opening());
    QVERIFY(!w->session());
    QCOMPARE(w->pages()->currentIndex(), 0);  // asked from the library page
    QCOMPARE(editor_columns(*w)->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(w->status_label()->text(), QString());
    QCOMPARE(w->windowTitle(), QStringLiteral("Skarvel Video Editor"));
    QCOMPARE(test::read_text(library_ / BROKEN / "clips.json"), std::string("{not json"));

    // Nothing is left stuck: the next game opens.
    test::write_text(gate_, "");
    w->open_game(id_of(SLOW));
    QTRY_VERIFY_WITH_TIMEOUT(w->session(), 20000);
    QCOMPARE(reported.size(), 1);
  }

  void closingDuringAnOpenEndsIt() {
    auto w = make_window();
    w->open_game(id_of(SLOW));
    QTRY_VERIFY(fs::exists(probing_));  // a probe is held at the gate
    QVERIFY(w->close());
    QVERIFY(!w->opening());
    QCOMPARE(editor_columns(*w)->cursor().shape(), Qt::ArrowCursor);
    w.reset();
    // The open stopped before it saved anything, and never reports.
    QVERIFY(!fs::exists(library_ / SLOW / "clips.json"));
  }
};

QTEST_MAIN(GameOpenTest)
#include "tst_game_open.moc"
