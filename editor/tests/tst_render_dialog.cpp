/*
 * Checks the render progress dialog, its text helpers and the notifier that tells the user a
 * render has ended. The text helpers run on hand-written records, while the dialog is driven
 * either by a job object that the test moves along itself or by a real render of a tiny generated
 * game. In both cases the dialog learns of progress by polling the job, so the tests let the event
 * loop run and wait for labels to change or for finished_job to arrive. Once that signal has been
 * seen, the final texts and buttons are compared without further waiting.
 */
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <QFileInfo>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "render_dialog.h"
#include "render_notifier.h"
#include "skarvel/project.h"
#include "skarvel/render_jobs.h"
#include "skarvel/sidecar.h"
#include "test_support.h"
#include "theme.h"

using namespace skarvel::editor;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// What fmt_clock returns when there is no usable time, and what the dialog shows for an estimate
// it does not have.
const QString DASH = QStringLiteral("\u2014");

// Finds the label by object name. A missing label yields a marker text instead of a null
// dereference, so the comparison fails with the name in its message.
QString label_text(const RenderDialog& dialog, const char* name) {
  auto* label = dialog.findChild<QLabel*>(QLatin1String(name));
  return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

// Asks isHidden() rather than isVisible(): a child of a dialog that was never shown is not
// visible, yet it is hidden only if that was set explicitly. This lets the helper work in
// endedJobIsReportedAfterConnecting, which never shows its dialog. A missing button counts as not
// shown.
bool button_shown(const RenderDialog& dialog, const char* name) {
  auto* button = dialog.findChild<QPushButton*>(QLatin1String(name));
  return button && !button->isHidden();
}

bool hint_shown(const RenderDialog& dialog) { return !dialog.findChild<QLabel*>("RenderHint")->isHidden(); }

// One 2.5 s clip with POIs and short windows, so its scene renders in a
// second or two.
struct TinyGame {
  // Must stay the first member: game is built from it in the initialiser list, and members are
  // initialised in declaration order. It is also destroyed last, after the project that works
  // inside it.
  skarvel::test::TempDir tmp;
  fs::path game;
  skarvel::OpenProject project;

  explicit TinyGame(const Json& pois = Json::array({1.0}), const std::string& folder = "game")
      : game(tmp / folder) {
    // The clip is in the folder before the project is opened, and update_clip below refers to it
    // by file name.
    skarvel::test::copy_clip({.seconds = 2.5}, game / "a.mp4");
    project = skarvel::open_project(game);
    project.store->update_defaults({{"x2", 0.5}, {"y2", 0.5}, {"x3", 0.3}, {"y3", 0.3}, {"output_fps", 30}});
    project.store->update_clip("a.mp4", {{"pois", pois}});
  }

  // Starts the scene render and hands back its job. A refusal ends the whole test program through
  // qFatal, because QVERIFY expands to a plain return and cannot be used in a function that
  // returns a value.
  skarvel::JobPtr start() {
    const auto started = skarvel::start_scene_render(project, "a.mp4");
    if (!started.started) qFatal("a render is already running");
    return started.job;
  }
};

}  // namespace

// Each test builds its own job and dialog. The tests with a real render wait for its end before
// they return, since start() cannot cope with a render that is still running.
class TstRenderDialog : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Applied once before the tests, so dialogs are laid out with the editor's theme; the size
  // checks in previewRunsToDone depend on the font in use.
  void initTestCase() { theme::apply(*qApp); }

  // When present is false, fmtClock passes an empty optional and the seconds of that row are
  // ignored.
  void fmtClock_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << true << "0:00";
    QTest::newRow("59.4") << 59.4 << true << "0:59";
    // Rounding comes before the split into minutes and seconds: 59.6 becomes 60 and carries to
    // 1:00 instead of showing 0:60.
    QTest::newRow("59.6") << 59.6 << true << "1:00";
    // 2.5 goes to the even neighbour 2, where std::round would give 3.
    QTest::newRow("half to even") << 2.5 << true << "0:02";
    // 3725 = 3600 + 2 * 60 + 5. With an hour in front, the minutes are padded to two digits.
    QTest::newRow("hours") << 3725.0 << true << "1:02:05";
    QTest::newRow("twelve minutes") << 720.0 << true << "12:00";
    QTest::newRow("negative") << -1.0 << true << DASH;
    // NaN compares false with every number, so a test for negative values alone would let it
    // through.
    QTest::newRow("not a number") << std::nan("") << true << DASH;
    QTest::newRow("missing") << 0.0 << false << DASH;
  }
  void fmtClock() {
    QFETCH(double, seconds);
    QFETCH(bool, present);
    QFETCH(QString, text);
    QCOMPARE(fmt_clock(present ? std::optional<double>(seconds) : std::nullopt), text);
  }

  void stepText_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("text");
    // Builds a reel record with four steps: three scenes and the final join. The step field counts
    // finished steps, so 0 means scene 1 is being worked on and 3 means just the join remains.
    const auto reel = [](int step, const char* status, bool cancel) {
      return QString::fromStdString(Json{{"kind", "reel"}, {"status", status}, {"step", step}, {"total_steps", 4},
                                         {"cancel_requested", cancel}}
                                        .dump());
    };
    QTest::newRow("reel step 0") << reel(0, "running", false) << "scene 1 / 3";
    QTest::newRow("reel step 2") << reel(2, "running", false) << "scene 3 / 3";
    QTest::newRow("reel joining") << reel(3, "running", false) << "concatenating";
    // A requested cancel hides the scene count while the status is still running.
    QTest::newRow("reel cancelling") << reel(1, "running", true) << "cancelling\u2026";
    QTest::newRow("reel done") << reel(4, "done", false) << "done";
    // After the end the status decides: the cancel flag is still set here, but the text no longer
    // says that it is cancelling.
    QTest::newRow("reel cancelled") << reel(1, "cancelled", true) << "cancelled";
    QTest::newRow("scene running") << R"({"kind":"scene","status":"running","step":0,"total_steps":1})"
                                   << "encoding";
    QTest::newRow("scene failed") << R"({"kind":"scene","status":"error","step":0,"total_steps":1})" << "error";
    // What the engine names wins over the step count while the job runs.
    QTest::newRow("reel doing") << R"({"kind":"reel","status":"running","step":0,"total_steps":4,"doing":"scenes 1, 2 / 3"})"
                                << "scenes 1, 2 / 3";
    QTest::newRow("scene doing") << R"({"kind":"scene","status":"running","step":0,"total_steps":1,"doing":"replay"})"
                                 << "replay";
    // A requested cancel also outranks the text in "doing", which itself outranks the step count.
    QTest::newRow("doing, cancelling")
        << R"({"kind":"reel","status":"running","step":0,"total_steps":4,"cancel_requested":true,"doing":"scene 1 / 3"})"
        << "cancelling\u2026";
  }
  void stepText() {
    QFETCH(QString, record);
    QFETCH(QString, text);
    QCOMPARE(step_text(Json::parse(record.toStdString())), text);
  }

  void reelRecordTexts() {
    const QVariantMap one{{"left_out", QVariantList{QVariantMap{{"file", "rally_07.mp4"}, {"reason", "file missing"}}}}};
    QCOMPARE(reel_done_text(one), QStringLiteral("Reel done: 1 clip left out (rally_07.mp4: file missing)"));
    const QVariantMap two{{"left_out", QVariantList{QVariantMap{{"file", "a.mp4"}, {"reason", "file missing"}},
                                                    QVariantMap{{"file", "b.mp4"}, {"reason", "file missing"}}}}};
    QCOMPARE(left_out_text(two), QStringLiteral("2 clips left out (a.mp4: file missing, b.mp4: file missing)"));
    QCOMPARE(reel_done_text(QVariantMap{{"left_out", QVariantList{}}}), QStringLiteral("Reel done."));
    QCOMPARE(reel_done_text(QVariantMap{}), QStringLiteral("Reel done."));
    // The join is one of the seven steps but not a scene, hence 6 as the total.
    QCOMPARE(reused_text(QVariantMap{{"kind", "reel"}, {"total_steps", 7}, {"reused", 4}}),
             QStringLiteral("4 of 6 scenes reused from an earlier render"));
    // A scene job has no join step, so its total is taken as it is, and the noun is singular for
    // one.
    QCOMPARE(reused_text(QVariantMap{{"kind", "scene"}, {"total_steps", 1}, {"reused", 1}}),
             QStringLiteral("1 of 1 scene reused from an earlier render"));
    // Zero and a missing key both give an empty text.
    QCOMPARE(reused_text(QVariantMap{{"reused", 0}}), QString());
    QCOMPARE(reused_text(QVariantMap{}), QString());
  }

  // A reel: how many scenes were reused while it runs; once done, what was
  // left out under the file and its chapter list a click away on the clipboard.
  void reelTellsReusedLeftOutAndChapters() {
    // No engine runs here; the test plays its part by setting the job's state, and the dialog
    // picks that up at its next poll.
    auto job = std::make_shared<skarvel::JobState>("reel", 4, "Building reel (3 scenes)");
    job->set_left_out({{"rally_07.mp4", "file missing"}});
    job->set_reused(2);
    job->set_progress(1, 0.5);
    RenderDialog dialog(nullptr, job, fs::path("/games/g"));
    QSignalSpy finished(&dialog, &RenderDialog::finished_job);
    dialog.show();
    QTRY_COMPARE(label_text(dialog, "StepValue"), QStringLiteral("scene 2 / 3"));
    // The left-out clip is already recorded at this point, but the running dialog mentions just
    // the reuse.
    QCOMPARE(label_text(dialog, "RenderSubline"), QStringLiteral("2 of 3 scenes reused from an earlier render"));
    QVERIFY(!button_shown(dialog, "CopyChapters"));
    if (qEnvironmentVariableIsSet("SKARVEL_SHOTS")) dialog.grab().save("/tmp/render_dialog_reel_running.png");

    // Chapters are set before the job is finished, so the poll that sees the end finds them in the
    // same record.
    job->set_chapters({{0.0, 12.5, "Rally 1"}, {12.5, 30.0, "Rally 2"}, {30.0, 75.25, "Ace"}});
    job->finish_done(".output/output.mp4");
    QTRY_COMPARE(finished.size(), 1);
    // The job's relative output path is joined to the game folder given to the dialog. Nothing
    // exists at that path, so this text does not depend on the file being there. The reuse line
    // has given way to the left-out clip.
    QCOMPARE(label_text(dialog, "RenderSubline"),
             QStringLiteral("Saved in the game's hidden .output folder (file managers hide it; Show in folder "
                            "opens it):\n/games/g/.output/output.mp4\nChapter list beside it: output_chapters.txt\n"
                            "1 clip left out (rally_07.mp4: file missing)"));
    QVERIFY(button_shown(dialog, "CopyChapters"));
    if (qEnvironmentVariableIsSet("SKARVEL_SHOTS")) dialog.grab().save("/tmp/render_dialog_reel_done.png");
    auto* copy = dialog.findChild<QPushButton*>("CopyChapters");
    copy->click();
    // One line per chapter with its start time and title, each ended by a newline. The start 12.5
    // becomes 0:12 by the same half-to-even rounding as in fmtClock.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("0:00 Rally 1\n0:12 Rally 2\n0:30 Ace\n"));
    QCOMPARE(copy->text(), QStringLiteral("Chapters copied"));
  }

  // A real preview render: the bar only rises, Done offers Play on a file
  // that exists, and the "keeps going" hint is gone once it ended.
  void previewRunsToDone() {
    // A folder name that makes the path longer than the running dialog is wide.
    TinyGame g(Json::array({1.0}), "2026-05-01_Northside-VC_vs_Harbour-City");
    const skarvel::JobPtr job = g.start();
    RenderDialog dialog(nullptr, job, g.game);
    QSignalSpy finished(&dialog, &RenderDialog::finished_job);
    QSignalSpy play(&dialog, &RenderDialog::play_file);
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Preview a.mp4"));
    QVERIFY(hint_shown(dialog));

    auto* bar = dialog.findChild<QProgressBar*>("RenderProgress");
    QList<int> values;
    // Samples the bar every 100 ms for at most 120 s. qWait runs the event loop, without which the
    // dialog could not poll. The bar is read after each wait, so the round in which the job ends
    // still records the final value.
    for (int i = 0; i < 1200 && finished.isEmpty(); ++i) {
      QTest::qWait(100);
      if (values.isEmpty() || values.last() != bar->value()) values.append(bar->value());
    }
    QCOMPARE(finished.size(), 1);
    for (int i = 1; i < values.size(); ++i) QVERIFY2(values[i] >= values[i - 1], qPrintable(QString::number(i)));
    // The bar counts in thousandths, so 1000 is the 100% checked below.
    QCOMPARE(values.last(), 1000);

    const QVariantMap record = finished.first().first().toMap();
    QCOMPARE(record.value("status").toString(), QStringLiteral("done"));
    QCOMPARE(record.value("kind").toString(), QStringLiteral("scene"));
    QVERIFY(!record.value("error").isValid());  // JSON null
    const QString output = dialog.output_file();
    QVERIFY(QFileInfo::exists(output));
    QCOMPARE(output, QString::fromStdString((g.game / ".cache" / "scenes" / "a_scene01.mp4").string()));
    QCOMPARE(label_text(dialog, "RenderTitle"), QStringLiteral("Preview ready"));
    QVERIFY(dialog.findChild<QLabel*>("RenderTitle")->styleSheet().contains(QLatin1String(theme::ACCENT_2)));
    QCOMPARE(label_text(dialog, "RenderSubline"),
             QStringLiteral("Saved in the game's hidden .cache folder (file managers hide it; Show in folder "
                            "opens it):\n") + output);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Preview ready"));
    QCOMPARE(label_text(dialog, "ProgressValue"), QStringLiteral("100%"));
    QCOMPARE(label_text(dialog, "StepValue"), QStringLiteral("done"));
    QCOMPARE(label_text(dialog, "ETAValue"), DASH);
    QVERIFY(button_shown(dialog, "Play"));
    QVERIFY(button_shown(dialog, "ShowInFolder"));
    QVERIFY(!button_shown(dialog, "CancelRender"));
    QVERIFY(!hint_shown(dialog));
    QVERIFY(!dialog.polling());
    // The path is whole: as wide as its longest unbroken run, every line tall enough.
    auto* subline = dialog.findChild<QLabel*>("RenderSubline");
    QVERIFY2(subline->width() >= QFontMetrics(subline->font()).horizontalAdvance(output),
             qPrintable(QStringLiteral("%1 px for the path").arg(subline->width())));
    // heightForWidth gives the height the wrapped text needs at the label's actual width; a
    // smaller label would cut off its last lines.
    QVERIFY2(subline->height() >= subline->heightForWidth(subline->width()),
             qPrintable(QStringLiteral("%1 px tall, %2 needed").arg(subline->height())
                            .arg(subline->heightForWidth(subline->width()))));
    if (qEnvironmentVariableIsSet("SKARVEL_SHOTS")) dialog.grab().save("/tmp/render_dialog_done.png");

    // The button emits play_file with the path, and the spy is what receives it here, so no player
    // is needed.
    dialog.findChild<QPushButton*>("Play")->click();
    QCOMPARE(play.size(), 1);
    QCOMPARE(play.first().first().toString(), output);
    QSignalSpy folder(&dialog, &RenderDialog::show_folder);
    dialog.findChild<QPushButton*>("ShowInFolder")->click();
    QCOMPARE(folder.size(), 1);
    QCOMPARE(folder.first().first().toString(), QFileInfo(output).absolutePath());
    // Leaves time for a second report, which a dialog that kept polling the ended job could send.
    QTest::qWait(600);
    QCOMPARE(finished.size(), 1);  // reported once
  }

  void cancelEndsCancelledWithoutOutput() {
    TinyGame g(Json::array({0.5, 1.0, 1.5, 2.0}));
    // Set before the start, and together with the four POIs it gives the render more to do, so
    // that there is time to cancel it.
    g.project.store->update_defaults({{"x3", 1.0}, {"y3", 1.0}});
    const skarvel::JobPtr job = g.start();
    RenderDialog dialog(nullptr, job, g.game);
    QSignalSpy finished(&dialog, &RenderDialog::finished_job);
    dialog.show();
    // Cancel once the scene's ffmpeg runs (the bar has moved).
    QTRY_VERIFY_WITH_TIMEOUT(dialog.findChild<QProgressBar*>("RenderProgress")->value() > 0, 60000);
    // Guards the test itself: a render that had already ended could not show what cancelling does.
    QVERIFY(finished.isEmpty());
    if (qEnvironmentVariableIsSet("SKARVEL_SHOTS")) dialog.grab().save("/tmp/render_dialog_running.png");
    auto* cancel = dialog.findChild<QPushButton*>("CancelRender");
    cancel->click();
    // The button and title change within the click, before the job has reacted. The cancel is a
    // request, so the real end is awaited separately below.
    QVERIFY(!cancel->isEnabled());
    QCOMPARE(label_text(dialog, "RenderTitle"), QStringLiteral("Cancelling\u2026"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
    QCOMPARE(finished.first().first().toMap().value("status").toString(), QStringLiteral("cancelled"));
    QCOMPARE(label_text(dialog, "RenderTitle"), QStringLiteral("Render cancelled"));
    QVERIFY(dialog.findChild<QLabel*>("RenderTitle")->styleSheet().contains(QLatin1String(theme::WARN)));
    QVERIFY(!button_shown(dialog, "Play"));
    QVERIFY(!button_shown(dialog, "CancelRender"));
    QVERIFY(!hint_shown(dialog));
    // This is the path where previewRunsToDone finds its finished file; a cancelled render must
    // leave nothing there.
    QVERIFY(!fs::exists(g.game / ".cache" / "scenes" / "a_scene01.mp4"));
  }

  // The window connects after construction; a job that failed before that
  // is still reported, once, and its error shown.
  void endedJobIsReportedAfterConnecting() {
    auto job = std::make_shared<skarvel::JobState>("scene", 1, "Preview b.mp4");
    job->finish_error("ffmpeg failed: no such filter");
    RenderDialog dialog(nullptr, job, fs::path("/games/g"));
    QSignalSpy finished(&dialog, &RenderDialog::finished_job);
    // The spy is attached after construction, so a signal sent from the constructor would be lost.
    // The report has to come from the event loop, and it comes although the dialog is never shown.
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toMap().value("error").toString(), QStringLiteral("ffmpeg failed: no such filter"));
    QCOMPARE(label_text(dialog, "RenderTitle"), QStringLiteral("Render failed"));
    QVERIFY(dialog.findChild<QLabel*>("RenderTitle")->styleSheet().contains(QLatin1String(theme::DANGER)));
    QCOMPARE(label_text(dialog, "RenderSubline"), QStringLiteral("ffmpeg failed: no such filter"));
    QVERIFY(!button_shown(dialog, "Play"));
    QCOMPARE(dialog.job(), job);
  }

  // Escape only hides: the poll goes on and still reports the end. The
  // estimate is the engine's, shown once it has one.
  void hiddenDialogKeepsPolling() {
    auto job = std::make_shared<skarvel::JobState>("reel", 4, "Building reel (3 scenes)");
    job->set_progress(1, 0.5);
    RenderDialog dialog(nullptr, job, fs::path("/games/g"));
    QSignalSpy finished(&dialog, &RenderDialog::finished_job);
    dialog.show();
    QTRY_COMPARE(label_text(dialog, "StepValue"), QStringLiteral("scene 2 / 3"));
    // One finished step plus half of the next, out of four: (1 + 0.5) / 4 = 0.375, shown as 38%.
    QCOMPARE(label_text(dialog, "ProgressValue"), QStringLiteral("38%"));
    QCOMPARE(label_text(dialog, "ETAValue"), DASH);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isHidden());
    // Here the fraction covers the whole job, unlike in set_progress: 0.4 shows as 40% below,
    // whereas 0.4 of the second step would give (1 + 0.4) / 4 = 35%. The last argument is the
    // estimate in seconds, 125 being 2:05.
    job->set_work(1, 0.4, "scenes 2, 3 / 3", 125.0);
    QTRY_COMPARE(label_text(dialog, "StepValue"), QStringLiteral("scenes 2, 3 / 3"));
    // Counted down between reports: "2:05" at first, a little less later.
    const auto eta_seconds = [&dialog] {
      const QStringList parts = label_text(dialog, "ETAValue").split(QLatin1Char(':'));
      // A dash has no colon and gives -1, so the wait below goes on until a real time appears.
      return parts.size() == 2 ? parts[0].toInt() * 60 + parts[1].toInt() : -1;
    };
    QTRY_VERIFY(eta_seconds() > 60 && eta_seconds() <= 125);
    QCOMPARE(label_text(dialog, "ProgressValue"), QStringLiteral("40%"));
    job->finish_cancelled();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(label_text(dialog, "ETAValue"), DASH);
    // The end of the job does not bring the hidden dialog back.
    QVERIFY(dialog.isHidden());
  }

  void notificationTexts() {
    // Builds a finished job's record; an invalid QVariant stands for a field without a value.
    const auto record = [](const char* kind, const char* status, QVariant output, QVariant error) {
      return QVariantMap{{"kind", kind},
                         {"status", status},
                         {"label", QString::fromLatin1(std::strcmp(kind, "reel") == 0 ? "Building reel (3 scenes)"
                                                                                       : "Preview a.mp4")},
                         {"output_path", output},
                         {"error", error}};
    };
    NotificationText t = render_notification(record("reel", "done", ".output/Cup/Cup_master.mp4", QVariant()));
    QCOMPARE(t.title, QStringLiteral("Reel ready"));
    QCOMPARE(t.body, QStringLiteral("Cup_master.mp4"));
    // The name passed as second argument replaces the output's file name, so the user reads a.mp4
    // and not a_scene01.mp4.
    t = render_notification(record("scene", "done", ".cache/scenes/a_scene01.mp4", QVariant()), "a.mp4");
    QCOMPARE(t.title, QStringLiteral("Preview ready"));
    QCOMPARE(t.body, QStringLiteral("a.mp4"));
    // A failure puts the error on a second line under the name.
    t = render_notification(record("reel", "error", QVariant(), "disk full"), "Cup_master.mp4");
    QCOMPARE(t.title, QStringLiteral("Render failed"));
    QCOMPARE(t.body, QStringLiteral("Cup_master.mp4\ndisk full"));
    // With neither an output nor a name given, the body falls back to the job's label.
    t = render_notification(record("scene", "cancelled", QVariant(), QVariant()));
    QCOMPARE(t.title, QStringLiteral("Render cancelled"));
    QCOMPARE(t.body, QStringLiteral("Preview a.mp4"));
  }

  // Nothing is sent while the user is in the editor.
  void notifiesOnlyWhenTheEditorIsNotActive() {
    QWidget window;
    QStringList sent;
    // The sender is passed in, so texts land in a list instead of on the desktop. The list is
    // captured by reference and declared before the notifier, so it outlives it.
    RenderNotifier notifier(&window, [&](const QString& title, const QString& body) {
      sent << title + '|' + body;
      return true;
    });
    const QVariantMap done{{"kind", "reel"}, {"status", "done"}, {"output_path", ".output/output.mp4"}};
    window.show();
    window.activateWindow();
    // Activation is granted by the window system some time after the request, so the check must
    // wait for it; otherwise the notifier could find no active window and send.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(!notifier.job_finished(done));
    QVERIFY(sent.isEmpty());
    window.hide();
    QTRY_VERIFY(QApplication::activeWindow() == nullptr);
    // The same record is now sent, and the return value tells the two cases apart.
    QVERIFY(notifier.job_finished(done));
    QCOMPARE(sent, QStringList{"Reel ready|output.mp4"});
  }
};

// Creates the QApplication that the widgets and clipboard need, then runs the test slots. The
// generated moc source is included after it because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstRenderDialog)
#include "tst_render_dialog.moc"
