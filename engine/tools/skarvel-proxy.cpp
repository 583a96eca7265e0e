// skarvel-proxy: makes the fast 720p preview copies of game folders ahead of
// time, sharing the work with any editor that has the same folders open.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "skarvel/platform/names.h"
#include "skarvel/proxy.h"
#include "skarvel/proxy_command.h"

int main(int raw_argc, char** raw_argv) {
  skarvel::Utf8Arguments args(raw_argc, raw_argv);
  CLI::App app{"Make the fast 720p previews for game folders ahead of time."};
  std::vector<std::string> folders;
  int workers = skarvel::WORKERS;
  app.add_option("folders", folders, "game folders (each holds one game's clips)")->required();
  app.add_option("--workers", workers)->check(CLI::Range(1, 64))->capture_default_str();
  try {
    app.parse(args.argc(), args.argv());
  } catch (const CLI::ParseError& e) {
    // Help prints and exits 0; a usage error is reported and exits 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  std::vector<std::filesystem::path> paths;
  for (const auto& folder : folders) paths.push_back(skarvel::path_from_utf8(folder));
  try {
    return skarvel::make_proxies_for_folders(paths, workers, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "skarvel-proxy: " << e.what() << "\n";
    return 1;
  }
}
