// A tiny child program for the launcher tests, the same on every system, so
// that no test needs a shell. Each argument is one step, done in order:
//   out:TEXT / err:TEXT  writes TEXT to standard output / standard error
//   sleep:MS             waits MS milliseconds
//   exit:N               ends with exit code N
//   flood:N              N blocks of 64 KiB, 'a' to standard output and 'b'
//                        to standard error, interleaved
//   stdin                reads standard input to its end, writes "stdin:BYTES\n"
//   echo                 writes every later argument, each ended by NUL
// Called with "-version" alone it answers as a tool's version query does,
// so a copy named ffmpeg stands in for the real one on a search path.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

void put(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-version") {
    put(stdout, "ffmpeg version skarvel-test-stand-in\n");
    return 0;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") {
      put(stdout, value);
    } else if (verb == "err") {
      put(stderr, value);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    } else if (verb == "exit") {
      return std::stoi(value);
    } else if (verb == "flood") {
      const std::string a(65536, 'a'), b(65536, 'b');
      for (int n = std::stoi(value); n > 0; --n) {
        put(stdout, a);
        put(stderr, b);
      }
    } else if (verb == "stdin") {
      std::size_t total = 0;
      char buffer[4096];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) total += got;
      put(stdout, "stdin:" + std::to_string(total) + "\n");
    } else if (verb == "echo") {
      for (++i; i < args.size(); ++i) put(stdout, args[i] + '\0');
    } else {
      put(stderr, "unknown step: " + step + "\n");
      return 2;
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// The arguments as the system passed them (wide), as UTF-8.
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    args.push_back(arg);
  }
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
