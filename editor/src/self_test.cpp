/*
 * Collects a JSON report on the running program, writes it to a file and ends the event loop with
 * a matching exit status. A single-shot timer starts the collection, self_test_report fills in the
 * keys one after another, and self_test_ok judges that same object, so the keys it reads must be
 * set before it is called. Missing tools, a missing font or an unreachable network are recorded
 * without failing the test, while a TLS error does fail it.
 */
#include "self_test.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMediaPlayer>
#include <QTimer>

#include <fstream>
#include <system_error>

#include "editor_window.h"
#include "platform_setup.h"
#include "skarvel/atomic_file.h"
#include "skarvel/drive/auth.h"
#include "skarvel/drive/client.h"
#include "skarvel/drive/errors.h"
#include "skarvel/drive/http.h"
#include "skarvel/process.h"
#include "skarvel/tools.h"

namespace skarvel::editor {

namespace {

nlohmann::ordered_json path_or_null(const std::string& path) {
  return path.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(path);
}

// The Drive layer: sign-in settings, the authorised client over no
// credentials yet, and the certificate bundle its HTTPS client uses.
std::string set_up_drive() {
  // These objects are built only to show that construction works, and are dropped on return. An
  // exception travels to self_test_report, which records it under drive_import.
  drive::DriveAuth auth;
  (void)auth.client_path();
  auto credentials = std::make_shared<drive::Credentials>();
  drive::RestDriveClient client(credentials);
  return drive::ca_bundle();
}

}  // namespace

std::string connection_check_url() {
  const std::string api = drive::drive_api();
  const std::size_t scheme_end = api.find("://");
  // The search starts 3 characters further on to step over "://", whose slashes would otherwise be
  // taken for the end of the host. Without a scheme or a path host_end is npos, and substr then
  // keeps the whole address.
  const std::size_t host_end = scheme_end == std::string::npos ? std::string::npos : api.find('/', scheme_end + 3);
  return api.substr(0, host_end) + "/generate_204";
}

bool running_frozen() {
  // The installed layout: the program in <prefix>/bin beside the data folder
  // <prefix>/share/skarvel that only installation creates. A build tree
  // never has it, wherever the tree was built or moved to.
  const QDir bin(QCoreApplication::applicationDirPath());
  return bin.dirName() == QLatin1String("bin") &&
         QFileInfo(bin.filePath(QStringLiteral("../share/skarvel"))).isDir();
}

nlohmann::ordered_json self_test_report(const EditorWindow& window) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["runtime_version"] = std::string("Qt ") + qVersion();
  r["platform"] = platform_key();
  r["frozen"] = running_frozen();
  r["qt_plugins"] = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
  r["window_visible"] = window.isVisible();
  r["window_title"] = window.windowTitle().toStdString();
  {
    QMediaPlayer player;
    r["multimedia_available"] = player.isAvailable();
  }
  r["ffmpeg"] = path_or_null(find_on_path("ffmpeg"));
  r["ffprobe"] = path_or_null(find_on_path("ffprobe"));
  try {
    r["font"] = find_font().string();
  } catch (const std::exception& e) {
    r["font"] = nullptr;
    r["font_error"] = e.what();
  }
  try {
    const std::string bundle = set_up_drive();
    r["drive_import"] = true;
    r["ca_bundle"] = bundle;
    std::error_code ec;
    r["ca_bundle_exists"] = std::filesystem::is_regular_file(bundle, ec);
    drive::HttpRequest request;
    request.url = connection_check_url();
    request.timeout_s = 10;
    try {
      r["https"] = drive::http_request(request).status;
    } catch (const drive::TlsError& e) {
      r["https"] = std::string("SSL error: ") + e.what();
      // Overrides the file check above: a bundle that exists but with which the TLS connection
      // failed must not pass. The offline case below leaves the verdict alone.
      r["ca_bundle_exists"] = false;
    } catch (const drive::NetworkError& e) {
      r["https"] = "offline? " + drive::error_kind(e);
    }
  } catch (const std::exception& e) {
    // Also replaces the true set earlier when the connection check throws something other than the
    // two errors caught above. Text is not a boolean, so self_test_ok then returns false.
    r["drive_import"] = drive::error_kind(e) + ": " + e.what();
  }
  r["ok"] = self_test_ok(r);
  return r;
}

bool self_test_ok(const nlohmann::ordered_json& r) {
  // The type is tested before the value is read because drive_import may hold an error text, on
  // which get<bool> would throw. A missing key counts as false.
  const auto is_true = [&](const char* key) {
    const auto it = r.find(key);
    return it != r.end() && it->is_boolean() && it->get<bool>();
  };
  return is_true("window_visible") && is_true("multimedia_available") && is_true("drive_import") &&
         is_true("ca_bundle_exists");
}

void self_test(const QString& report_path, QApplication& app, EditorWindow& window) {
  // With the window as context object the timer does not fire once the window is gone. The path is
  // copied, but app and window are held by reference and must outlive the wait.
  QTimer::singleShot(SELF_TEST_DELAY_MS, &window, [report_path, &app, &window] {
    const nlohmann::ordered_json report = self_test_report(window);
    const bool ok = report.value("ok", false);
    int status = ok ? 0 : 1;
    try {
      // The last argument of dump escapes non-ASCII characters, so the report is plain ASCII
      // whatever the paths contain.
      write_file_atomic(report_path.toStdString(), report.dump(2, ' ', true) + "\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "skarvel-editor: cannot write the self-test report: %s\n", e.what());
      status = 1;
    }
    app.exit(status);
  });
}

}  // namespace skarvel::editor
