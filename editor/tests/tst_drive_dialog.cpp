/*
 * Runs DriveSyncDialog against the fake Google and reads it back through its children's object
 * names, its two signals and the files it leaves in the library. A test first builds an Account,
 * then hands its library path and shared DriveAuth to a dialog declared after it, so the dialog is
 * destroyed first, while both are still there. A sync ends asynchronously, so its end is awaited
 * with the QTRY macros, which keep the event loop turning between checks. The end of a sync is
 * judged twice: by the SyncResult carried in the signal and by the state in the game's .sync.json.
 */
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <memory>

#include "drive_dialog.h"
#include "fake_google.h"
#include "skarvel/drive/plan.h"
#include "test_support.h"
#include "theme.h"

using namespace skarvel::editor;
namespace fs = std::filesystem;
namespace drive = skarvel::drive;
using drive::test::DownloadMode;
using drive::test::FakeBrowser;
using drive::test::FakeGoogle;
using drive::test::ScopedEnv;
using skarvel::test::write_text;

namespace {

// A signed-out user with an OAuth client file for the fake Google, whose
// scripted browser approves the sign-in, and an empty games library.
struct Account {
  // Members are built in this order and destroyed in reverse: google has to exist before api and
  // browser take from it, and dir before library extends its path.
  skarvel::test::TempDir dir;
  FakeGoogle google;
  ScopedEnv api{"SKARVEL_DRIVE_API", google.drive_api().c_str()};
  FakeBrowser browser{google};
  std::shared_ptr<drive::DriveAuth> auth = std::make_shared<drive::DriveAuth>();
  fs::path library = dir / "games";
  std::string root;

  // Points every path of auth into the temporary folder. The token file is named but not written,
  // which is what makes the user signed out, so a first sync has to go through the browser.
  Account() {
    write_text(dir / "credentials.json", google.client_file().dump());
    auth->client_file = dir / "credentials.json";
    auth->token_path = dir / "cfg" / "drive_token.json";
    auth->open_browser = browser.opener();
    root = google.add_folder("SkarvelRecorder");
  }
  // A destructor's body runs before its members are destroyed, so the browser is joined while
  // google still exists.
  ~Account() { browser.join(); }
};

// Gives an empty string when the file cannot be read or has no "state", so a comparison fails with
// a readable message instead of dereferencing an empty result.
std::string sync_state(const fs::path& game) {
  const auto doc = drive::read_json_object(game / ".sync.json");
  return doc ? doc->value("state", "") : "";
}

// The object names bind these tests to the dialog: findChild returns null for a name it does not
// find, and the result is used directly.
QLabel* status_of(DriveSyncDialog& dialog) { return dialog.findChild<QLabel*>("DriveStatus"); }
QProgressBar* bar_of(DriveSyncDialog& dialog) { return dialog.findChild<QProgressBar*>("DriveProgress"); }

// Looks through sub-folders too and matches ".part" anywhere in a name. The folder must exist,
// since the iterator throws otherwise.
bool has_part_file(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().find(".part") != std::string::npos) return true;
  return false;
}

}  // namespace

class TstDriveDialog : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The metatype lets QSignalSpy keep a SyncResult as a QVariant, which the tests take out again
  // with value().
  void initTestCase() {
    theme::apply(*qApp);
    qRegisterMetaType<drive::SyncResult>();
  }

  // Sync pressed twice starts one sync; the sign-in link shows while it
  // runs; the end reports done, rescans and keeps the dialog open.
  void fullSync() {
    Account a;
    const std::string g = a.google.add_folder("G", a.root);
    a.google.add_file(g, "c1.mp4", "one");
    a.google.add_file(g, "clips.json", R"({"clips":[{"filename":"c1.mp4","pois":[1.0]}]})", "application/json");

    DriveSyncDialog dialog(nullptr, a.library, a.auth);
    QCOMPARE(status_of(dialog)->text(),
             QStringLiteral("Press Sync: your browser opens to sign in to Google (only the files this app creates or "
                            "opens are shared with it)."));
    QSignalSpy finished(&dialog, &DriveSyncDialog::syncFinished);
    QSignalSpy changed(&dialog, &DriveSyncDialog::gamesChanged);
    // Runs inside the emission of syncFinished, the one moment when the order of the two signals
    // can be seen; afterwards both spies hold one entry.
    connect(&dialog, &DriveSyncDialog::syncFinished, this, [&] {
      QCOMPARE(changed.size(), 0);  // syncFinished comes first
    });
    dialog.show();
    dialog.findChild<QPushButton*>("Sync")->click();
    // The second request while the first is running. The single syncFinished and the single
    // browser opening checked below show that it was ignored.
    dialog.start_sync();
    QVERIFY(dialog.running());
    QVERIFY(!dialog.findChild<QPushButton*>("Sync")->isEnabled());
    QVERIFY(!dialog.findChild<QPushButton*>("CancelSync")->isHidden());
    QVERIFY(dialog.findChild<QPushButton*>("Close")->isHidden());
    QVERIFY(!bar_of(dialog)->isHidden());
    auto* link = dialog.findChild<QLabel*>("DriveLink");
    // The scripted browser may approve before the loop looks, so a finished sync is accepted as
    // well as a visible link.
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() || !link->isHidden(), 20000);
    if (!link->isHidden()) {
      QVERIFY(link->text().contains(QLatin1String("open the Google sign-in page")));
      if (qEnvironmentVariableIsSet("SKARVEL_SHOTS")) dialog.grab().save("/tmp/drive_dialog_running.png");
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
    QCOMPARE(changed.size(), 1);
    const auto result = finished.first().first().value<drive::SyncResult>();
    QVERIFY2(result.ok, result.message.c_str());
    QCOMPARE(status_of(dialog)->text(), QString::fromStdString(result.message));
    // Two files were put in the folder but one is counted: clips.json is not part of the number.
    QVERIFY(status_of(dialog)->text().startsWith(QLatin1String("Sync complete: 1 file(s)")));
    QVERIFY(status_of(dialog)->styleSheet().contains(QLatin1String(theme::ACCENT_2)));
    QVERIFY(!dialog.running());
    QVERIFY(link->isHidden());
    QVERIFY(bar_of(dialog)->isHidden());
    QVERIFY(!dialog.findChild<QPushButton*>("Close")->isHidden());
    QVERIFY(dialog.isVisible());
    QCOMPARE(a.browser.opens(), 1);
    QCOMPARE(sync_state(a.library / "G"), std::string("complete"));
    if (qEnvironmentVariableIsSet("SKARVEL_SHOTS")) dialog.grab().save("/tmp/drive_dialog_done.png");

    // Signed in now; signing out forgets the token.
    dialog.sign_out();
    QVERIFY(!fs::exists(a.auth->token_path));
    QVERIFY(status_of(dialog)->styleSheet().contains(QLatin1String(theme::ACCENT_2)));
  }

  // Closing during a download cancels first, stays open until the worker
  // stopped, then closes; the game stays partial with no .part file. The
  // same dialog then runs a full sync and stays open.
  void closeDuringDownloadCancelsThenCloses() {
    Account a;
    const std::string g = a.google.add_folder("G", a.root);
    a.google.add_file(g, "c1.mp4", "one");
    // 8 << 20 is 8,388,608 bytes, enough data to be cut off in the middle.
    const std::string big = a.google.add_file(g, "c2.mp4", std::string(8 << 20, 'x'));
    a.google.add_file(g, "clips.json", R"({"clips":[{"filename":"c1.mp4"},{"filename":"c2.mp4"}]})");
    auto started = std::make_shared<std::atomic<bool>>(false);
    // The callback holds its own reference to the flag, because the fake Google keeps the callback
    // and outlives this local variable.
    a.google.set_download_mode(big, DownloadMode{200, std::string::npos, 20, [started] { *started = true; }});

    DriveSyncDialog dialog(nullptr, a.library, a.auth, /*start=*/true);
    QSignalSpy finished(&dialog, &DriveSyncDialog::syncFinished);
    QSignalSpy changed(&dialog, &DriveSyncDialog::gamesChanged);
    dialog.show();
    QVERIFY(dialog.running());
    QTRY_VERIFY_WITH_TIMEOUT(started->load(), 20000);
    // close() returns false when the dialog refuses the close event; the dialog later hides by
    // itself, which the wait below looks for.
    QVERIFY(!dialog.close());
    QVERIFY(dialog.isVisible());
    QCOMPARE(status_of(dialog)->text(), QStringLiteral("Cancelling..."));
    QVERIFY(!dialog.findChild<QPushButton*>("CancelSync")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 20000);
    QCOMPARE(finished.size(), 1);
    QVERIFY(finished.first().first().value<drive::SyncResult>().cancelled);
    QCOMPARE(changed.size(), 1);  // a cancelled sync counts as a change
    QCOMPARE(status_of(dialog)->text(),
             QStringLiteral("Sync cancelled. Games that were cut off are hidden until the next sync completes them."));
    QVERIFY(!has_part_file(a.library));
    QVERIFY(!fs::exists(a.library / "G" / "c2.mp4"));
    QCOMPARE(sync_state(a.library / "G"), std::string("partial"));

    // Puts the download back to its default mode so that the second sync can complete.
    a.google.set_download_mode(big, DownloadMode{});
    dialog.show();
    dialog.start_sync();
    // The spy goes on counting from the cancelled sync, hence 2. The dialog staying visible
    // afterwards shows that the earlier wish to close was dropped.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 30000);
    QVERIFY(dialog.isVisible());
    QCOMPARE(sync_state(a.library / "G"), std::string("complete"));
    QVERIFY(fs::exists(a.library / "G" / "c2.mp4"));
  }

  void progressWithoutFractionIsBusy() {
    Account a;
    DriveSyncDialog dialog(nullptr, a.library, a.auth);
    dialog.show_progress("Searching for the phone's uploads...", -1.0);
    // A QProgressBar with minimum and maximum both 0 shows a busy indicator. A fraction uses a
    // range of 1000: 0.25 gives 250.
    QCOMPARE(bar_of(dialog)->maximum(), 0);
    dialog.show_progress("Downloading G: c1.mp4 (1 of 4)...", 0.25);
    QCOMPARE(bar_of(dialog)->maximum(), 1000);
    QCOMPARE(bar_of(dialog)->value(), 250);
    QCOMPARE(status_of(dialog)->text(), QStringLiteral("Downloading G: c1.mp4 (1 of 4)..."));
  }

  // Without a client file the dialog tells a coach how to get one, in the
  // error colour, and Sync waits for it; signing out then promises no
  // sign-in. Once the file is in place, showing the dialog again enables Sync.
  void notConfigured() {
    Account a;
    const fs::path missing = a.dir / "missing.json";
    a.auth->client_file = missing;
    DriveSyncDialog dialog(nullptr, a.library, a.auth);
    const QString how_to = drive_setup_text(QString::fromStdString(missing.string()));
    QCOMPARE(status_of(dialog)->text(), how_to);
    QVERIFY(how_to.contains(QLatin1String("Save it as ") + QString::fromStdString(missing.string())));
    QVERIFY(status_of(dialog)->styleSheet().contains(QLatin1String(theme::DANGER)));
    auto* sync = dialog.findChild<QPushButton*>("Sync");
    QVERIFY(!sync->isEnabled());
    if (qEnvironmentVariableIsSet("SKARVEL_SHOTS")) {
      dialog.show();
      dialog.grab().save("/tmp/drive_dialog_not_configured.png");
    }

    QSignalSpy finished(&dialog, &DriveSyncDialog::syncFinished);
    dialog.start_sync();  // as a keyboard shortcut might: nothing starts
    QVERIFY(!dialog.running());
    QCOMPARE(finished.size(), 0);

    dialog.sign_out();
    // The setup text follows the sign-out message because the client file is still missing.
    QCOMPARE(status_of(dialog)->text(), QStringLiteral("Signed out. ") + how_to);
    QVERIFY(!status_of(dialog)->text().contains(QLatin1String("will ask you to sign in")));

    fs::copy_file(a.dir / "credentials.json", missing);
    dialog.show();
    QVERIFY(sync->isEnabled());
    QVERIFY(status_of(dialog)->text().startsWith(QLatin1String("Press Sync")));
  }
};

// The class has Q_OBJECT in a .cpp file, so its moc output is included right after it.
QTEST_MAIN(TstDriveDialog)
#include "tst_drive_dialog.moc"
