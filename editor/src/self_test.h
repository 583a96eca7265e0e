#pragma once
// The hidden --self-test REPORT of the packaged program: once the window is
// up, it writes what works (window, video backend, tools, label font, Drive
// layer and HTTPS) to REPORT as JSON and quits with 0 when the essentials
// work, 1 otherwise.
#include <QString>

#include <nlohmann/json.hpp>

class QApplication;

namespace skarvel::editor {

class EditorWindow;

// How long after the event loop starts the report is taken, so the window
// has been shown and laid out.
inline constexpr int SELF_TEST_DELAY_MS = 1500;

// Collects the report now (blocking up to the 10 s connection check).
nlohmann::ordered_json self_test_report(const EditorWindow& window);

// True exactly when window_visible, multimedia_available and drive_import
// are true and ca_bundle_exists is present and true.
bool self_test_ok(const nlohmann::ordered_json& report);

// The address of the connection check: the scheme and host of the Drive
// API address in use, with the path "/generate_204".
std::string connection_check_url();

// True when this executable runs installed (from <prefix>/bin beside
// <prefix>/share/skarvel) rather than from a build tree.
bool running_frozen();

// Starts the self-test: after SELF_TEST_DELAY_MS the report is written to
// `report_path` and the event loop ends with the report's status.
void self_test(const QString& report_path, QApplication& app, EditorWindow& window);

}  // namespace skarvel::editor
