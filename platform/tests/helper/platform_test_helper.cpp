// The second process of the platform tests.
//   start-and-wait PIDFILE PROGRAM ARGS...  starts PROGRAM through the
//       launcher, writes its pid to PIDFILE and waits to be killed
//   lock-and-hold LOCKFILE READYFILE        takes the file lock, creates
//       READYFILE and holds the lock until it is killed
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "skarvel/platform/files.h"
#include "skarvel/platform/process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 3 && args[0] == "start-and-wait") {
      const auto child = skarvel::Process::start(std::vector<std::string>(args.begin() + 2, args.end()),
                                                 {skarvel::Stream::Null, skarvel::Stream::Null});
      const std::string part = args[1] + ".part";
      skarvel::write_durably(part, std::to_string(child->pid()));
      skarvel::replace_file(part, args[1]);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (args.size() == 3 && args[0] == "lock-and-hold") {
      skarvel::FileLock lock(args[1]);
      skarvel::create_exclusive(args[2], "locked");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: see the top of platform_test_helper.cpp\n");
  return 2;
}
