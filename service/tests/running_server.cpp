/*
 * Runs the server under test on a thread of its own, and gives tests raw TCP connections with time
 * limits and readings of the process's memory. Raw sockets share one background event loop: a
 * calling thread posts an operation to it, then blocks on a future until the operation ends or is
 * cancelled at its deadline. Memory figures come from the Windows process API or from /proc,
 * depending on the platform.
 */
#include "running_server.h"

#include <future>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <fstream>
#endif

namespace skarvel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

RunningServer::RunningServer(std::shared_ptr<App> app, ServerOptions options)
    : server_(std::make_unique<HttpServer>(std::move(app), options)) {
  // Listening once bound: clients may connect before run() begins.
  port_ = server_->bind("127.0.0.1", 0);
  // Started last, so that port_ is already set and a bind that throws leaves no running thread
  // behind.
  thread_ = std::thread([this] { server_->run(); });
}

RunningServer::~RunningServer() {
  // stop() has to come first: join() waits for run() to return, and a std::thread destroyed while
  // still joinable ends the process.
  server_->stop();
  thread_.join();
}

namespace {
class OkApp : public App {
 public:
  void handle(const Request&, Response& res) override {
    res.status = 200;
    res.set_content("ok", "text/plain");
  }
};

// The one event loop of every raw socket in the process: a loop of each
// socket's own would cost descriptors by the thousand for the tests that
// open that many connections.
class SocketLoop {
 public:
  // Built on first use, so a test run that opens no raw socket starts no loop thread.
  static asio::io_context& io() {
    static SocketLoop loop;
    return loop.io_;
  }
  ~SocketLoop() {
    // Without the guard, run() can return once its work is done; with it still held, join() would
    // wait forever.
    work_.reset();
    thread_.join();
  }

 private:
  SocketLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Members are built in this order, which matters: the guard must hold io_ before the thread
  // calls run(), since run() returns at once when there is no work.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Outcome {
  error_code error;
  std::size_t bytes = 0;
};
}  // namespace

struct RawSocket::Socket {
  tcp::socket socket{SocketLoop::io()};

  // Starts one operation on the loop and waits for it until `deadline`;
  // then it is cancelled. Some bytes may have moved even so.
  template <typename Start>
  Outcome await(Clock::time_point deadline, Start start) {
    // Shared with the completion handler, which fulfils it exactly once, whether the operation
    // succeeds, fails or is cancelled.
    auto done = std::make_shared<std::promise<Outcome>>();
    auto finished = done->get_future();
    // Posted so that the operation starts on the loop's thread. Capturing `start` by reference
    // works because this function does not return before the handler, which `start` itself sets
    // up, has run.
    asio::post(socket.get_executor(), [this, done, &start] {
      start([done](const error_code& error, std::size_t bytes) { done->set_value({error, bytes}); });
    });
    if (finished.wait_until(deadline) != std::future_status::ready) {
      asio::post(socket.get_executor(), [this] {
        error_code ignored;
        socket.cancel(ignored);
      });
    }
    // After a cancel this still waits for the handler, which reports operation_aborted, or the
    // real result if the operation finished first.
    return finished.get();
  }
};

RawSocket::RawSocket(int port, const char* source) : socket_(std::make_unique<Socket>()) {
  auto& socket = socket_->socket;
  error_code error;
  const auto from = asio::ip::make_address_v4(source, error);
  if (error) throw std::invalid_argument(std::string("not an IPv4 address: ") + source);
  socket.open(tcp::v4());
  // Binding before connecting fixes the address the server sees as its peer; port 0 lets the
  // system pick the local port.
  socket.bind(tcp::endpoint(from, 0), error);
  if (error) throw std::runtime_error(std::string("cannot bind to ") + source + ": " + error.message());
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), error);
  if (error) throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + error.message());
}

RawSocket::~RawSocket() {
  // Nothing is pending on the loop: every operation was waited for.
  error_code ignored;
  socket_->socket.close(ignored);
}

bool RawSocket::send(std::string_view bytes, std::chrono::milliseconds limit) {
  const Outcome sent = socket_->await(Clock::now() + limit, [&](auto done) {
    asio::async_write(socket_->socket, asio::buffer(bytes.data(), bytes.size()), std::move(done));
  });
  // operation_aborted means the time ran out, which says nothing about the connection, so closed_
  // stays as it was.
  if (sent.error && sent.error != asio::error::operation_aborted) closed_ = true;
  return !sent.error;
}

std::string RawSocket::read_some(std::chrono::milliseconds limit) { return read(limit, false); }

std::string RawSocket::read_until_closed(std::chrono::milliseconds limit) { return read(limit, true); }

std::string RawSocket::read(std::chrono::milliseconds limit, bool until_closed) {
  // One deadline covers the whole loop: with a limit of 5 s, data trickling in each second does
  // not extend it.
  const auto deadline = Clock::now() + limit;
  std::string got;
  char buf[65536];
  // Without until_closed, the first piece that holds any bytes ends the loop.
  while (until_closed || got.empty()) {
    const Outcome read = socket_->await(deadline, [&](auto done) {
      socket_->socket.async_read_some(asio::buffer(buf), std::move(done));
    });
    // Appended before the error is looked at, so bytes that came along with one are kept. An
    // orderly close also arrives as an error, and that is what ends read_until_closed early.
    got.append(buf, read.bytes);
    if (read.error == asio::error::operation_aborted) break;  // out of time
    if (read.error) {  // closed or reset
      closed_ = true;
      break;
    }
  }
  return got;
}

#ifdef _WIN32
namespace {
// On failure all counters are zero, so the sizes below read 0; the /proc variant gives -1 instead.
PROCESS_MEMORY_COUNTERS memory_counters() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) return {};
  return counters;
}
}  // namespace

long peak_rss_kib() { return static_cast<long>(memory_counters().PeakWorkingSetSize / 1024); }
long rss_kib() { return static_cast<long>(memory_counters().WorkingSetSize / 1024); }

void raise_open_file_limit() {}
#else
namespace {
// Reads a line such as "VmRSS: 1234 kB" word by word: the key matches with its colon, and the next
// number, 1234, is the result. A missing key or an unreadable file gives -1.
long status_kib(const std::string& wanted) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == wanted) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so that the next word read is a key and not a value.
    status.ignore(4096, '\n');
  }
  return -1;
}
}  // namespace

long peak_rss_kib() { return status_kib("VmHWM:"); }
long rss_kib() { return status_kib("VmRSS:"); }

void raise_open_file_limit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges. If that fails, the
  // old limit simply stays.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}
#endif

std::shared_ptr<App> ok_app() { return std::make_shared<OkApp>(); }

}  // namespace skarvel::test
