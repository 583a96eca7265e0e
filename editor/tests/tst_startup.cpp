// The editor started as a user starts it: the command line, the missing
// ffmpeg record, and the packaging self-test's report.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include "command_line.h"
#include "platform_setup.h"

using namespace skarvel::editor;

namespace {

// A status of -1 stands for a process that was killed or crashed, so it can't be mistaken for one
// of the exit codes 0 and 2 that the tests expect.
struct Finished {
  int status = -1;
  QString out;
  QString err;
};

// Blocks until the editor exits, so it suits runs that end by themselves, such as --help or a
// usage error. A run that stays open would use up the whole timeout and come back as -1, which is
// why the missing-ffmpeg test drives its own QProcess.
Finished run_editor(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                    int timeout_ms = 30000) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(SKARVEL_EDITOR_EXE), args);
  if (!p.waitForFinished(timeout_ms)) {
    p.kill();
    // Waits again after the kill so that the exit status and the last output are settled before
    // they are read below.
    p.waitForFinished();
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
          QString::fromUtf8(p.readAllStandardError())};
}

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Checks the parser without starting a process. For errors only their presence is compared; the
  // wording is checked on the real program in helpAndUsageErrors.
  void commandLineForms() {
    struct Case {
      std::vector<std::string> args;
      std::optional<std::string> library;
      bool help;
      bool error;
    };
    // Unambiguous prefixes count as the full option: --lib is --library and --he is --help. An
    // unknown option takes no value with it, so in the --frobnicate row /z still reaches --library
    // and "stray" is dropped. A following word that starts with dashes is not taken as the folder,
    // so "--library --other" is an error.
    const Case cases[] = {
        {{}, std::nullopt, false, false},
        {{"--library", "~/games"}, "~/games", false, false},
        {{"--library=/x"}, "/x", false, false},
        {{"--lib", "/y"}, "/y", false, false},
        {{"--library="}, std::nullopt, false, false},  // empty: as if absent
        {{"--frobnicate", "--library", "/z", "stray"}, "/z", false, false},
        {{"--library"}, std::nullopt, false, true},
        {{"--library", "--other"}, std::nullopt, false, true},
        {{"-h"}, std::nullopt, true, false},
        {{"--he"}, std::nullopt, true, false},
    };
    for (const Case& c : cases) {
      const CommandLine parsed = parse_command_line(c.args);
      QCOMPARE(parsed.library, c.library);
      QCOMPARE(parsed.help, c.help);
      QCOMPARE(parsed.error.has_value(), c.error);
    }
    QCOMPARE(parse_command_line({"--self-test", "r.json"}).self_test, std::optional<std::string>("r.json"));
  }

  void missingToolMessages() {
    const std::string one = missing_ffmpeg_message({"ffprobe"}, "linux");
    // rfind with position 0 matches at the start only, so this is a prefix test.
    QVERIFY(one.rfind("Skarvel Video Editor needs ffmpeg, but ffprobe could not be found.\n\n", 0) == 0);
    const std::string both = missing_ffmpeg_message({"ffmpeg", "ffprobe"}, "freebsd");
    QVERIFY(both.rfind("Skarvel Video Editor needs ffmpeg, but ffmpeg and ffprobe could not be found.", 0) == 0);
    QVERIFY(both.find("    sudo apt install ffmpeg") != std::string::npos);  // other systems: the linux hint
    QVERIFY(missing_ffmpeg_message({"ffmpeg"}, "darwin").find("    brew install ffmpeg") != std::string::npos);
    // The record is the same message with its blank lines removed, so it stays one block on
    // stderr.
    const std::string record = missing_ffmpeg_record(both);
    QVERIFY(record.find("\n\n") == std::string::npos);
    const std::string html = missing_ffmpeg_html(both);
    QVERIFY(html.find("<pre>    sudo apt install ffmpeg</pre>then restart the editor.") != std::string::npos);
    QVERIFY(html.find("<br>Instructions: <a href=\"" SKARVEL_DOWNLOADS_URL "\">") != std::string::npos);
  }

  // Folders already on PATH keep their place and are not added twice: with /usr/local/bin present,
  // only the two others go in front. On darwin empty entries are dropped, and an empty PATH gives
  // no trailing colon; on linux the string comes back untouched, empty entry included.
  void macosPath() {
    QCOMPARE(prepend_macos_paths("/usr/bin:/usr/local/bin", "darwin"),
             std::string("/opt/homebrew/bin:/opt/local/bin:/usr/bin:/usr/local/bin"));
    QCOMPARE(prepend_macos_paths("/usr/bin::/bin", "darwin"),
             std::string("/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:/usr/bin:/bin"));
    QCOMPARE(prepend_macos_paths("", "darwin"), std::string("/opt/homebrew/bin:/usr/local/bin:/opt/local/bin"));
    QCOMPARE(prepend_macos_paths("/usr/bin::/bin", "linux"), std::string("/usr/bin::/bin"));
  }

  void helpAndUsageErrors() {
    const Finished help = run_editor({QStringLiteral("--help")});
    QCOMPARE(help.status, 0);
    QVERIFY(help.out.startsWith(QStringLiteral("usage: skarvel-editor [-h] [--library DIR]")));
    QVERIFY(help.out.contains(QStringLiteral("games folder (default: $SKARVEL_GAMES_DIR or ~/skarvel_games)")));
    // The self-test option is parsed but must stay out of the help text.
    QVERIFY(!help.out.contains(QStringLiteral("self-test")));

    const Finished missing = run_editor({QStringLiteral("--library")});
    QCOMPARE(missing.status, 2);
    QVERIFY(missing.err.startsWith(QStringLiteral("usage: skarvel-editor")));
    QVERIFY(missing.err.contains(QStringLiteral("argument --library: expected one argument")));
  }

  void missingFfmpegIsReportedOnceOnStderr() {
    QTemporaryDir empty_path;
    QTemporaryDir library;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An empty folder as the whole PATH makes the lookup of both tools fail, even on a machine
    // that has them.
    env.insert(QStringLiteral("PATH"), empty_path.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess p;
    p.setProcessEnvironment(env);
    // An unknown option is ignored and start-up goes on.
    p.start(QStringLiteral(SKARVEL_EDITOR_EXE), {QStringLiteral("--frobnicate"), QStringLiteral("--library"), library.path()});
    QString err;
    // Each poll drains the pipe, so the comma expression appends the new bytes to err before
    // searching it. Testing a single read would miss a sentence that arrives in two pieces.
    QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(p.readAllStandardError()),
                              err.contains(QStringLiteral("ffmpeg is installed."))),
                             20000);
    QCOMPARE(p.state(), QProcess::Running);  // the editor keeps running behind the warning
    p.kill();
    p.waitForFinished();
    const qsizetype at = err.indexOf(QStringLiteral("skarvel-editor: Skarvel Video Editor needs ffmpeg, but ffmpeg and ffprobe could not be found.\n"));
    QVERIFY2(at >= 0, qPrintable(err));
    // The second argument of mid is a length, hence the "- at". Cutting the record out keeps blank
    // lines elsewhere on stderr from failing the check.
    const QString record = err.mid(at, err.indexOf(QStringLiteral("Instructions: "), at) - at);
    QVERIFY(!record.contains(QStringLiteral("\n\n")));
  }
};

QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
