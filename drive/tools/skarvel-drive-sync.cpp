// skarvel-drive-sync [--library DIR] [--sign-out]
//
// Runs one Drive sync (or a sign-out) without the desktop editor. Progress
// and the sign-in address go to standard error, the outcome to standard
// output. Exit status: 0 ok, 1 otherwise, 130 when interrupted.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "skarvel/drive/sync.h"
#include "skarvel/library.h"
#include "skarvel/platform/names.h"

namespace {

skarvel::drive::CancelFlag g_cancel{false};
std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) {
  // The first Ctrl-C asks the sync to stop cleanly; a second one leaves at
  // once.
  if (g_interrupted.exchange(true)) std::_Exit(130);
  g_cancel.store(true);
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  skarvel::Utf8Arguments args(raw_argc, raw_argv);
  CLI::App app{"Downloads the phone's games from Google Drive into the games library."};
  std::string library;
  bool sign_out = false;
  app.add_option("--library", library, "games library folder");
  app.add_flag("--sign-out", sign_out, "forget the stored Google sign-in");
  CLI11_PARSE(app, args.argc(), args.argv());

  static_assert(skarvel::drive::CancelFlag::is_always_lock_free);  // safe in a signal handler
  std::signal(SIGINT, &on_interrupt);

  skarvel::drive::SyncResult result;
  if (sign_out) {
    result = skarvel::drive::sign_out();
  } else {
    std::string last;
    skarvel::drive::SyncOptions options;
    options.cancel = &g_cancel;
    options.on_progress = [&last](const std::string& message, std::optional<double>) {
      if (message == last) return;  // byte progress of the same file
      last = message;
      std::cerr << message << std::endl;
    };
    // The sign-in address is logged to standard error by the sign-in itself.
    result = skarvel::drive::sync_games(skarvel::default_library(library), options);
  }
  std::cout << result.message << std::endl;
  if (result.cancelled) return 130;
  return result.ok ? 0 : 1;
}
