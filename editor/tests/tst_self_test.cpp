// The hidden packaging self-test, run as a child process in a real window:
// the report's keys in order, "ok" and the exit status, with and without
// ffmpeg on PATH, with the connection check pointed at a closed port and at
// a port that does not speak TLS.
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

class SelfTestTest : public QObject {
  Q_OBJECT

  struct Run {
    int status = -1;
    nlohmann::ordered_json report;
    QByteArray err;
  };

  // Runs the self-test with `path_env` as PATH and the Drive API at `api`.
  // The event loop runs meanwhile, so a server of this test can answer.
  Run run_self_test(const QString& path_env,
                    const QString& api = QStringLiteral("http://127.0.0.1:9/drive/v3/files")) {
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("report.json"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), path_env);
    env.insert(QStringLiteral("SKARVEL_DRIVE_API"), api);
    env.insert(QStringLiteral("SKARVEL_GAMES_DIR"), dir.filePath(QStringLiteral("games")));
    QProcess p;
    p.setProcessEnvironment(env);
    QEventLoop loop;
    connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    p.start(QStringLiteral(SKARVEL_EDITOR_EXE), {QStringLiteral("--self-test"), report});
    if (p.state() != QProcess::NotRunning) loop.exec();
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished();
    }
    Run run;
    run.err = p.readAllStandardError();
    run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    QFile file(report);
    if (file.open(QIODevice::ReadOnly))
      run.report = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
    return run;
  }

 private Q_SLOTS:
  void reportWithAndWithoutFfmpeg() {
    const QString system_path = qEnvironmentVariable("PATH");
    QTemporaryDir empty;
    for (const QString& path : {system_path, empty.path()}) {
      const Run run = run_self_test(path);
      const nlohmann::ordered_json& report = run.report;
      const int status = run.status;
      QVERIFY2(report.is_object(), "no report written");
      // Self-test mode shows no missing-ffmpeg warning (its box comes with
      // this record on stderr).
      QVERIFY2(!run.err.contains("needs ffmpeg"), run.err.constData());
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

  // A TLS failure of the connection check: the bundle counts as unusable,
  // "ok" is false and the exit status 1.
  void tlsFailureFailsTheSelfTest() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, this, [&server] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [socket] {
          socket->readAll();
          socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
          socket->disconnectFromHost();
        });
      }
    });
    const Run run = run_self_test(qEnvironmentVariable("PATH"),
                                  QStringLiteral("https://127.0.0.1:%1/drive/v3/files").arg(server.serverPort()));
    QVERIFY2(run.report.is_object(), "no report written");
    QVERIFY2(run.report["https"].is_string() &&
                 run.report["https"].get<std::string>().rfind("SSL error: ", 0) == 0,
             run.report.dump().c_str());
    QVERIFY2(run.report["drive_import"] == true, run.report.dump().c_str());
    QVERIFY2(run.report["ca_bundle_exists"] == false, run.report.dump().c_str());
    QVERIFY2(run.report["ok"] == false, run.report.dump().c_str());
    QCOMPARE(run.status, 1);
  }
};

QTEST_MAIN(SelfTestTest)
#include "tst_self_test.moc"
