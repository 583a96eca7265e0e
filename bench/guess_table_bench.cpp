// What tracking many client addresses costs the password gate, printed as
// figures (never a timed test):
//  1. the table itself: CPU time per 5,000 new addresses, from the first
//     ones to well past the table's size;
//  2. the running service behind its password: one wrong guess from each of
//     45,000 addresses of 127.1.0.0/16, each connection closed at once
//     (guessers that fire and leave); the service's CPU time per 5,000 new
//     addresses at the start and past 40,000, its memory from
//     /proc/PID/status, and how long a right password from yet another
//     address waits meanwhile.
//   guess_table_bench [skarvel-video executable]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guess_budget.h"
#include "skarvel/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double process_cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

// The n-th client address of 127.1.0.0/16 (no .0 or .255 host part).
std::string client_address(int n) {
  const int host = n % 254 + 1;
  const int net = n / 254;
  return "127.1." + std::to_string(net) + "." + std::to_string(host);
}

int connect_from(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and reads the status line of its answer.
std::string status_of_request(const std::string& from, int port, const std::string& request) {
  const int fd = connect_from(from, port);
  if (fd < 0) return "no connection";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[256] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  return n > 12 ? std::string(buf + 9, 3) : "no answer";
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void table_alone() {
  std::printf("1. The guess table alone (one thread): CPU per 5,000 new addresses\n");
  auto budget = skarvel::GuessBudget::create();
  const auto wrong = [] { return false; };
  constexpr int BATCH = 5000;
  for (int batch = 0; batch < 20; ++batch) {
    const double cpu0 = thread_cpu_ms();
    const auto now = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      const int n = batch * BATCH + i;
      (void)budget->decide("10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
                               std::to_string(n & 255),
                           wrong, std::chrono::seconds(1), now);
    }
    const double cpu = thread_cpu_ms() - cpu0;
    if (batch == 0 || batch == 8 || batch == 13 || batch == 19) {
      std::printf("   addresses %6d-%6d: %7.2f ms CPU (%.2f us each), table %zu\n", batch * BATCH,
                  (batch + 1) * BATCH, cpu, cpu * 1000 / BATCH, budget->size());
    }
  }
}

void through_the_service(const std::string& exe) {
  std::printf("2. The service behind its password, one wrong guess per new address, each abandoned\n");
  const fs::path dir = fs::temp_directory_path() / ("guess_table_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "game");
  const int port = free_port();
  ::setenv("SKARVEL_VIDEO_PASSWORD", "a-long-enough-password", 1);
  skarvel::LaunchOptions quiet;
  quiet.out = skarvel::Stream::Null;
  quiet.err = skarvel::Stream::Null;
  auto service = skarvel::Process::start(
      {exe, "--no-proxy", "--port", std::to_string(port), (dir / "game").string()}, quiet);
  const std::string wrong =
      "GET /api/clips HTTP/1.1\r\nAuthorization: Basic eDp3cm9uZw==\r\n\r\n";  // x:wrong
  const std::string right =
      "GET /api/proxy HTTP/1.1\r\nAuthorization: Basic eDphLWxvbmctZW5vdWdoLXBhc3N3b3Jk\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 300 && status_of_request("127.0.0.1", port, right) != "200"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("   idle: VmRSS %ld KiB\n", status_kib(service->pid(), "VmRSS:"));
  constexpr int BATCH = 5000;
  constexpr int BATCHES = 9;
  for (int batch = 0; batch < BATCHES; ++batch) {
    const double cpu0 = process_cpu_ms(service->pid());
    const auto t0 = Clock::now();
    double owner_ms = -1;
    for (int i = 0; i < BATCH; ++i) {
      const int fd = connect_from(client_address(batch * BATCH + i), port);
      if (fd < 0) continue;
      (void)::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
      ::close(fd);
      if (i == BATCH / 2) {
        const auto asked = Clock::now();
        const std::string status = status_of_request("127.2.0." + std::to_string(batch + 1), port, right);
        owner_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        if (status != "200") owner_ms = -owner_ms;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last ones are judged
    const double cpu = process_cpu_ms(service->pid()) - cpu0 - 0.0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (batch == 0 || batch >= 8) {
      std::printf("   addresses %6d-%6d: %7.1f ms service CPU (%.1f us each) in %.1f s; a right password "
                  "from a new address: %.1f ms%s; VmRSS %ld KiB\n",
                  batch * BATCH, (batch + 1) * BATCH, cpu, cpu * 1000 / BATCH, wall, owner_ms < 0 ? -owner_ms : owner_ms,
                  owner_ms < 0 ? " (NOT admitted)" : "", status_kib(service->pid(), "VmRSS:"));
    }
  }
  std::printf("   peak: VmHWM %ld KiB\n", status_kib(service->pid(), "VmHWM:"));
  service->terminate();
  service->wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  table_alone();
  const std::string exe = argc > 1 ? argv[1] : SKARVEL_VIDEO_EXE;
  through_the_service(exe);
  return 0;
}
