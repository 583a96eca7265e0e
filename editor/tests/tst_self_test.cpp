// The hidden packaging self-test, run as a child process in a real window:
// the report's keys in order, "ok" and the exit status, with and without
// ffmpeg on PATH, with the connection check pointed at a closed port.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

class SelfTestTest : public QObject {
  Q_OBJECT

  // Runs the self-test and returns (exit status, report).
  std::pair<int, nlohmann::ordered_json> run_self_test(const QString& path_env) {
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("report.json"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), path_env);
    // Nothing listens on the discard port: the check fails as offline.
    env.insert(QStringLiteral("SKARVEL_DRIVE_API"), QStringLiteral("http://127.0.0.1:9/drive/v3/files"));
    env.insert(QStringLiteral("SKARVEL_GAMES_DIR"), dir.filePath(QStringLiteral("games")));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SKARVEL_EDITOR_EXE), {QStringLiteral("--self-test"), report});
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished();
      return {-1, nullptr};
    }
    const QByteArray err = p.readAllStandardError();
    if (err.contains("needs ffmpeg")) qWarning("the self-test showed the ffmpeg warning");
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly)) return {p.exitCode(), nullptr};
    return {p.exitCode(), nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false)};
  }

 private Q_SLOTS:
  void reportWithAndWithoutFfmpeg() {
    const QString system_path = qEnvironmentVariable("PATH");
    QTemporaryDir empty;
    for (const QString& path : {system_path, empty.path()}) {
      const auto [status, report] = run_self_test(path);
      QVERIFY2(report.is_object(), "no report written");
      std::vector<std::string> keys;
      for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
      const std::vector<std::string> expected = {
          "runtime_version", "platform", "frozen", "qt_plugins", "window_visible", "window_title",
          "multimedia_available", "ffmpeg", "ffprobe", "font", "drive_import", "ca_bundle",
          "ca_bundle_exists", "https", "ok"};
      QCOMPARE(keys, expected);
      QVERIFY2(report["platform"] == "linux", report.dump().c_str());
      QVERIFY2(report["frozen"] == false, report.dump().c_str());  // run from the build tree
      QVERIFY2(report["window_visible"] == true, report.dump().c_str());
      QVERIFY2(report["window_title"] == "Skarvel Video Editor", report.dump().c_str());
      QVERIFY2(report["multimedia_available"] == true, report.dump().c_str());
      QVERIFY2(report["drive_import"] == true, report.dump().c_str());
      QVERIFY2(report["https"] == "offline? NetworkError", report.dump().c_str());
      QVERIFY2(report["ok"] == true, report.dump().c_str());
      QCOMPARE(status, 0);
      if (path == empty.path()) {
        QVERIFY(report["ffmpeg"].is_null());
        QVERIFY(report["ffprobe"].is_null());
      } else {
        QVERIFY(report["ffmpeg"].is_string());
      }
    }
  }
};

QTEST_MAIN(SelfTestTest)
#include "tst_self_test.moc"
