// skarvel-video: the HTTP editor service. Serves one game folder, or a whole
// games library through its front door, to the browser editor.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "basic_auth.h"
#include "guess_budget.h"
#include "editor_app.h"
#include "http_server.h"
#include "library_app.h"
#include "skarvel/errors.h"
#include "skarvel/library.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/places.h"
#include "skarvel/proxy.h"
#include "skarvel/render_pieces.h"
#include "static_files.h"

namespace fs = std::filesystem;

namespace {

std::string strip(const std::string& text) {
  const char* ws = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  // Both ends are inclusive, hence the + 1: for " pw\n" first is 1 and the last kept character is
  // at 2, giving length 2. Spaces inside the text stay.
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

std::string read_password_file(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk. Stripping at the end means the newline an
  // editor adds is not part of the password.
  std::ifstream in(skarvel::path_from_utf8(path), std::ios::binary);
  if (!in) throw skarvel::InputError("cannot read password file " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw skarvel::InputError("cannot read password file " + path);
  return strip(buffer.str());
}

// A password shorter than this is warned about at start.
constexpr std::size_t ADVISED_PASSWORD_CHARS = 12;

std::size_t utf8_chars(const std::string& text) {
  std::size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes, so "é" is one character although it takes
  // two bytes.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string lower_name(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A full DNS name may end in a dot: "Studio.LAN." becomes "studio.lan". A lone "." is left as it
  // is, so the result is never empty through this step.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

void say(const std::string& line) { std::cout << line << std::endl; }  // flushed at once

// Returns 2 for a wrong command line and 0 after a normal stop; anything thrown goes to main,
// which returns 1. The order matters: process-wide settings first, then the application, the
// password gate around it, the server, the stop signals and at last the port.
int run(int argc, char** argv) {
  CLI::App cli("Local clip editor for the game's recorded rallies: edit points of interest and "
               "build highlight reels in the browser.",
               "skarvel-video");
  // Optional, so that an argument not given can be told from an empty one; the choice between
  // library and single game depends on it.
  std::optional<std::string> project_dir;
  std::optional<std::string> library;
  std::string host = "127.0.0.1";
  int port = 8000;
  std::optional<std::string> password_file;
  bool no_proxy = false;
  std::vector<std::string> allowed_hosts;
  std::string trusted_proxy;
  std::string client_header = "X-Forwarded-For";
  // The constant is in bytes and the option in decimal GB, so it is divided by 1e9 here and
  // multiplied back after parsing: 2.5 becomes 2,500,000,000 bytes.
  double render_cache_gb = static_cast<double>(skarvel::DEFAULT_RENDER_CACHE_BUDGET) / 1e9;
  cli.add_option("project_dir", project_dir,
                 "Directory containing source video files (one game). Omit it to browse the games "
                 "library instead; with no library either, defaults to ./test");
  cli.add_option("--library", library,
                 "Serve a games library: a folder of game folders, picked in the browser. Used "
                 "automatically when no project_dir is given and $SKARVEL_GAMES_DIR (default "
                 "~/skarvel_games) exists")
      ->type_name("DIR");
  cli.add_option("--host", host, "address to listen on")->capture_default_str();
  cli.add_option("--port", port, "port to listen on")->capture_default_str();
  cli.add_option("--password-file", password_file,
                 "File holding the password every request must present (checked by HTTP Basic "
                 "authentication; any user name is accepted). The password is also read from "
                 "$SKARVEL_VIDEO_PASSWORD. Use one whenever the host is reachable from other "
                 "machines. There is no option taking the password itself, because a command "
                 "line is visible in the process list")
      ->type_name("FILE");
  // The range keeps the later conversion to an unsigned 64-bit integer valid: a negative number
  // would have no defined result, and the upper end gives 1e15, which fits.
  cli.add_option("--render-cache-gb", render_cache_gb,
                 "Disk budget of each game's kept renders (replays, scenes, trimmed clips) in GB; "
                 "the least recently used go first once a render ends. 0: no budget")
      ->check(CLI::Range(0.0, 1e6))
      ->capture_default_str();
  cli.add_flag("--no-proxy", no_proxy,
               "Do not make the fast 720p preview copies of big clips (see proxy)");
  cli.add_option("--allow-host", allowed_hosts,
                 "Another name browsers may reach this service by (a DNS name of this machine, or "
                 "the public name a reverse proxy forwards); may be given more than once. Besides "
                 "these, only IP addresses, localhost and this machine's name and its .local name "
                 "are answered, with or without a password")
      ->type_name("NAME");
  cli.add_option("--trusted-proxy", trusted_proxy,
                 "The address of a reverse proxy on this machine that the service sits behind: for "
                 "its connections the client's own address is read from --client-header, so that "
                 "password guesses and uploads are budgeted per client. Off by default")
      ->type_name("ADDR");
  cli.add_option("--client-header", client_header,
                 "The header in which the --trusted-proxy names the client's address (the last "
                 "address when it lists several)")
      ->type_name("NAME")
      ->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help is reported as an exception derived from ParseError, so it must be caught first;
    // otherwise asking for help would return 2.
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; its own exit code is dropped in favour of 2.
    cli.exit(e);
    return 2;
  }
  // This switch and the render budget below are process-wide, and are set before any application
  // is created.
  skarvel::ENABLED = !no_proxy;
  // Checked at start, so a host name given by mistake ends the program with a message. Empty means
  // the option is off and passes.
  if (!trusted_proxy.empty() && skarvel::normalized_address(trusted_proxy).empty()) {
    std::cerr << "skarvel-video: error: --trusted-proxy takes an IP address, not " << trusted_proxy << std::endl;
    return 2;
  }
  skarvel::set_render_cache_budget(static_cast<std::uint64_t>(render_cache_gb * 1e9));

  if (project_dir && library) {
    std::cerr << cli.help() << "skarvel-video: error: give either a project_dir or --library, not both"
              << std::endl;
    return 2;
  }

  // Stays empty when a project_dir is given, which selects the single-game application. Without
  // either argument the default library is used only if its folder exists; the error_code form
  // makes a missing folder a plain false. An explicit --library is not tested here, as
  // create_library_app throws for a missing one.
  std::optional<fs::path> library_dir;
  if (library) {
    library_dir = skarvel::default_library(*library);
  } else if (!project_dir) {
    const fs::path fallback = skarvel::default_library();
    std::error_code ec;
    if (fs::is_directory(fallback, ec)) library_dir = fallback;
  }

  const char* env_password = std::getenv("SKARVEL_VIDEO_PASSWORD");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  std::string password = env_password ? env_password : "";
  // A password file takes precedence over the environment variable.
  if (password_file) password = read_password_file(*password_file);

  const fs::path static_dir = skarvel::default_static_dir();
  std::shared_ptr<skarvel::App> app;
  if (library_dir) {
    std::error_code ec;
    // Resolved only for the message; create_library_app gets the folder as given and resolves it
    // itself.
    const fs::path shown = fs::weakly_canonical(fs::absolute(*library_dir), ec);
    say("skarvel_video: games library " + skarvel::utf8_from_path(ec ? *library_dir : shown));
    app = skarvel::create_library_app(*library_dir, static_dir);
  } else {
    app = skarvel::create_app(project_dir ? skarvel::path_from_utf8(*project_dir) : fs::current_path() / "test",
                              static_dir);
  }

  if (!password.empty()) {
    // The gate wraps the whole application and is an App itself, so the server treats both cases
    // alike and the library's front door lies behind it too.
    app = std::make_shared<skarvel::BasicAuth>(app, password);
    if (utf8_chars(password) < ADVISED_PASSWORD_CHARS) {
      say("skarvel_video: WARNING - the password has fewer than " + std::to_string(ADVISED_PASSWORD_CHARS) +
          " characters; a short password can be guessed, use a longer one");
    }
  } else if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    say("skarvel_video: WARNING - serving on " + host +
        " with no password; anyone who can reach port " + std::to_string(port) +
        " can browse the clips and start renders (see --password-file)");
  }

  // Many waiting answers and a browser's connections each hold a descriptor.
  skarvel::raise_open_file_limit();
  // io_threads keeps its 0, which lets the server choose a number that depends on the open-file
  // limit; that is why the limit is raised before the server is made.
  skarvel::ServerOptions options;
  options.log_requests = true;
  // Only this machine's own names and addresses are answered (a rebound
  // DNS name of another site reaches nothing).
  options.site.own_names = skarvel::this_machine_names();
  // Added to this machine's names, not put in their place, and brought to lower case without the
  // final dot.
  for (const auto& name : allowed_hosts) options.site.own_names.push_back(lower_name(name));
  options.trusted_proxy = trusted_proxy;
  options.client_header = client_header;
  skarvel::HttpServer server(app, options);

  // SIGINT and SIGTERM (Ctrl+C and a close on Windows) stop the server:
  // Asio takes them on a thread of its own. Taken before the "serving" line,
  // so whoever waits for that line may stop the service at once.
  boost::asio::io_context signal_io;
  boost::asio::signal_set stop_signals(signal_io, SIGINT, SIGTERM);
  // The wait is registered before the thread starts, because run() returns at once on a context
  // that has no work. The handler refers to server, so it must not run after the server is gone.
  stop_signals.async_wait([&server](const boost::system::error_code& ec, int) {
    if (!ec) server.stop();  // also ends a run() that has not begun yet
  });
  std::thread signal_thread([&signal_io] { signal_io.run(); });
  // Declared last, so destroyed first: the thread has ended before the signal set, the context and
  // the server go away. It also covers bind() throwing, since destroying a thread that was not
  // joined would terminate the program. stop() has to come before join(), or the join would wait
  // for a signal that may never arrive.
  struct StopSignalThread {
    boost::asio::io_context& io;
    std::thread& thread;
    ~StopSignalThread() {
      io.stop();
      thread.join();
    }
  } stop_signal_thread{signal_io, signal_thread};

  // Bound before the message is written, so the line shows the real port, also when 0 was asked
  // for, and appears only once the address is usable.
  const int bound = server.bind(host, port);
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port: ::1 is shown
  // as [::1].
  std::cerr << "INFO: serving on http://" << (host.find(':') != std::string::npos ? "[" + host + "]" : host)
            << ":" << bound << " (Ctrl+C to stop)" << std::endl;
  // Blocks here until a stop signal calls stop(); this thread works as one of the server's own.
  server.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Lives until run() has returned, because run() works on the argument array taken from it.
    skarvel::Utf8Arguments args(argc, argv);
    return run(args.argc(), args.argv());
  } catch (const std::exception& e) {
    // Turns anything thrown during start or serving into one line on standard error and exit code
    // 1, distinct from the 2 of a wrong command line.
    std::cerr << "skarvel-video: " << e.what() << std::endl;
    return 1;
  }
}
