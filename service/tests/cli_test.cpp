// The service's command line, run as a child process.
#include <cstdlib>

#include <gtest/gtest.h>

#include "game_fixture.h"
#include "skarvel/process.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's lifetime (inherited by children).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    test::set_env(name, value.c_str());
  }
  ~ScopedEnv() { test::set_env(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set, which differs from being set to an empty string. The
  // destructor then unsets it.
  std::optional<std::string> old_;
};

RunResult run_service(std::vector<std::string> args) {
  args.insert(args.begin(), SKARVEL_VIDEO_EXE);
  RunOptions options;
  options.merge_stderr = true;
  return run(args, options);
}

TEST(ServiceCommandLine, RefusesBadArgumentsAndMissingFolders) {
  test::TempDir tmp;
  ScopedEnv games("SKARVEL_GAMES_DIR", (tmp / "no_library").string());
  RunResult r = run_service({"game", "--library", "lib"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("give either a project_dir or --library, not both"), std::string::npos);
  EXPECT_NE(r.out.find("Usage"), std::string::npos);

  EXPECT_EQ(run_service({"--port", "eighty"}).status, 2);
  r = run_service({"--trusted-proxy", "proxy.example", "game"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("--trusted-proxy takes an IP address"), std::string::npos);

  r = run_service({(tmp / "missing").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Project dir not found: "), std::string::npos);

  r = run_service({"--library", (tmp / "nolib").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Library folder not found: "), std::string::npos);

  // No arguments and no library: the folder "test" of the working folder.
  r = run_service({});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Project dir not found: " + (fs::current_path() / "test").string()),
            std::string::npos);

  r = run_service({"--password-file", (tmp / "nofile").string(), (tmp / "missing").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("password file"), std::string::npos);
}

// Starts the service and returns what it printed on standard output before
// its "serving" line on standard error; then stops it.
std::string startup_output(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {SKARVEL_VIDEO_EXE, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  LaunchOptions options;
  options.out = Stream::Pipe;
  options.err = Stream::Pipe;
  auto proc = Process::start(argv, options);
  LineReader err(*proc, Output::Err);
  std::string line;
  bool serving = false;
  while (err.next(line)) {
    if (line.find("INFO: serving on") != std::string::npos) {
      serving = true;
      break;
    }
  }
  proc->terminate();
  std::string out;
  LineReader reader(*proc, Output::Out);
  while (reader.next(line)) {
#ifdef _WIN32
    // Text written to a Windows program's standard output ends its lines
    // with "\r\n".
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.erase(line.size() - 2, 1);
#endif
    out += line;
  }
#ifdef _WIN32
  // Windows has no stop signal: terminate() ends the service, reported as a
  // requested stop.
  EXPECT_EQ(proc->wait(), -15) << out;
#else
  // A stop signal sent as soon as the service says it serves is a clean stop.
  EXPECT_EQ(proc->wait(), 0) << out;
#endif
  EXPECT_TRUE(serving) << out;
  return out;
}

TEST(ServiceCommandLine, PrintsTheLibraryAndWarnsOnlyWithoutPasswordOffLoopback) {
  test::TempDir tmp;
  test::make_game(tmp / "lib" / "g1", {"a.mp4"});
  test::write_text(tmp / "blank", "  \n\t ");
  test::write_text(tmp / "secret", "  pw \n");
  test::write_text(tmp / "long_secret", "  correct horse battery \n");
  {
    ScopedEnv games("SKARVEL_GAMES_DIR", (tmp / "lib").string());
    EXPECT_EQ(startup_output({"--host", "::1"}),
              "skarvel_video: games library " + fs::canonical(tmp / "lib").string() + "\n");
    // A game folder wins over the default library.
    EXPECT_EQ(startup_output({"--host", "::1", (tmp / "lib" / "g1").string()}), "");
  }
  const std::string warning =
      "skarvel_video: WARNING - serving on 0.0.0.0 with no password; anyone who can reach port 0 "
      "can browse the clips and start renders (see --password-file)\n";
  const std::string game = (tmp / "lib" / "g1").string();
  EXPECT_EQ(startup_output({"--host", "0.0.0.0", "--password-file", (tmp / "blank").string(), game}),
            warning);
  // A password is warned about when it is short, wherever the host.
  EXPECT_EQ(startup_output({"--host", "0.0.0.0", "--password-file", (tmp / "secret").string(), game}),
            "skarvel_video: WARNING - the password has fewer than 12 characters; a short password can "
            "be guessed, use a longer one\n");
  EXPECT_EQ(startup_output({"--host", "0.0.0.0", "--password-file", (tmp / "long_secret").string(), game}),
            "");
  ScopedEnv password("SKARVEL_VIDEO_PASSWORD", "from-the-environment");
  EXPECT_EQ(startup_output({"--host", "0.0.0.0", "--no-proxy", game}), "");
}

}  // namespace
}  // namespace skarvel
