// The Windows launcher: CreateProcessW with an explicit handle list (a
// child inherits its own pipes and nothing else, even when another thread
// starts a child at the same moment), CREATE_NO_WINDOW for every child, and
// a job object that kills every child once the last handle to it, ours,
// closes: however this process ends. A reader thread per pipe turns the
// blocking pipe reads into reads with a time-out. The process handle stays
// open until the Process is destroyed, so its id is never reused meanwhile.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "process_impl.h"
#include "skarvel/errors.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/process.h"

namespace skarvel {

namespace {

// Exit codes a stop from us leaves, mapped back to -SIGTERM / -SIGKILL.
constexpr UINT kTerminatedCode = 128 + 15;
constexpr UINT kKilledCode = 128 + 9;

std::string win_error_text(DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return "No such file or directory";
  return std::system_category().message(static_cast<int>(err));
}

// Quotes one argument so that the C runtime's parser gives it back unchanged.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

HANDLE kill_on_close_job() {
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    return j;  // never closed: it closes with this process, killing the children
  }();
  return job;
}

HANDLE open_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

}  // namespace

struct Process::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::string program;
  std::mutex mutex;  // guards everything below, and the stop decision
  std::condition_variable arrived;
  struct Pipe {
    HANDLE read = nullptr;
    bool open = false;  // piped and not yet at its end or closed
    std::string data;   // read by the thread, not yet taken
    bool closing = false;
    HANDLE thread = nullptr;  // the reader's own handle, to cancel its read
    std::thread reader;
  } pipes[2];
  bool killed_by_us = false;
  UINT stop_code = 0;

  void start_reader(int i) {
    pipes[i].open = true;
    pipes[i].reader = std::thread([this, i] {
      {
        std::lock_guard lock(mutex);
        pipes[i].thread = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
      }
      char buffer[65536];
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (pipes[i].closing) break;
        }
        DWORD got = 0;
        if (!::ReadFile(pipes[i].read, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        std::lock_guard lock(mutex);
        pipes[i].data.append(buffer, got);
        arrived.notify_all();
      }
      std::lock_guard lock(mutex);
      pipes[i].open = false;
      arrived.notify_all();
    });
  }

  // Moves what is buffered for pipe i into sink; called under mutex.
  bool take(int i, std::string& sink) {
    if (pipes[i].data.empty()) return false;
    sink += pipes[i].data;
    pipes[i].data.clear();
    return true;
  }

  void stop(UINT code) {
    std::lock_guard lock(mutex);
    if (process == nullptr || ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return;
    if (::TerminateProcess(process, code)) {
      killed_by_us = true;
      if (stop_code == 0) stop_code = code;
    }
  }
};

std::string_view launcher_kind() { return "win32"; }

namespace detail {

bool is_executable_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(path_from_utf8(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace detail

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv, LaunchOptions options) {
  detail::begin_start(argv, options);
  auto impl = std::make_unique<Impl>();
  impl->program = argv[0];
  const std::string program = find_on_path(argv[0]);
  if (program.empty()) detail::throw_cannot_start(impl->program, "No such file or directory", true);

  std::vector<HANDLE> owned;  // closed once the child has its copies
  auto close_owned = [&owned] {
    for (HANDLE h : owned) ::CloseHandle(h);
    owned.clear();
  };
  auto fail = [&](DWORD err) {
    close_owned();
    for (auto& pipe : impl->pipes) {
      if (pipe.read) ::CloseHandle(pipe.read);
      pipe.read = nullptr;
    }
    detail::throw_cannot_start(impl->program, win_error_text(err), false);
  };
  // Only the child's ends are inheritable, and only the handle list decides
  // which of them this child receives.
  auto make_pipe = [&](int i) -> HANDLE {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &sa, 0)) fail(::GetLastError());
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    impl->pipes[i].read = read;
    owned.push_back(write);
    return write;
  };
  HANDLE std_in = open_null(false);
  if (std_in == INVALID_HANDLE_VALUE) fail(::GetLastError());
  owned.push_back(std_in);
  HANDLE std_out = nullptr;
  switch (options.out) {
    case Stream::Pipe: std_out = make_pipe(0); break;
    case Stream::Null:
      std_out = open_null(true);
      if (std_out == INVALID_HANDLE_VALUE) fail(::GetLastError());
      owned.push_back(std_out);
      break;
    default: std_out = ::GetStdHandle(STD_OUTPUT_HANDLE); break;
  }
  HANDLE std_err = nullptr;
  switch (options.err) {
    case Stream::Pipe: std_err = make_pipe(1); break;
    case Stream::MergeIntoStdout: std_err = std_out; break;
    case Stream::Null:
      std_err = open_null(true);
      if (std_err == INVALID_HANDLE_VALUE) fail(::GetLastError());
      owned.push_back(std_err);
      break;
    case Stream::Inherit: std_err = ::GetStdHandle(STD_ERROR_HANDLE); break;
  }
  std::vector<HANDLE> inherit;
  for (HANDLE h : {std_in, std_out, std_err}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherit.begin(), inherit.end(), h) != inherit.end()) continue;
    // An inherited standard handle of ours may not be inheritable yet.
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherit.push_back(h);
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail(::GetLastError());
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    fail(err);
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = std_in;
  info.StartupInfo.hStdOutput = std_out;
  info.StartupInfo.hStdError = std_err;
  info.lpAttributeList = attributes;

  std::wstring command_line;
  for (const auto& arg : argv) {
    if (!command_line.empty()) command_line += L' ';
    command_line += quote_argument(path_from_utf8(arg).wstring());
  }
  const std::wstring application = path_from_utf8(program).wstring();
  // Suspended until it is in the job, so not even a grandchild escapes it.
  const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                      (options.die_with_parent ? CREATE_SUSPENDED : 0);
  PROCESS_INFORMATION created{};
  const BOOL ok = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                   nullptr, nullptr, &info.StartupInfo, &created);
  const DWORD create_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!ok) fail(create_error);
  if (options.die_with_parent) {
    HANDLE job = kill_on_close_job();
    if (job == nullptr || !::AssignProcessToJobObject(job, created.hProcess)) {
      const DWORD err = ::GetLastError();
      ::TerminateProcess(created.hProcess, kKilledCode);
      ::CloseHandle(created.hThread);
      ::CloseHandle(created.hProcess);
      fail(err);
    }
    ::ResumeThread(created.hThread);
  }
  ::CloseHandle(created.hThread);
  close_owned();
  impl->process = created.hProcess;
  impl->pid = created.dwProcessId;
  for (int i = 0; i < 2; ++i) {
    if (impl->pipes[i].read) impl->start_reader(i);
  }
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

Process::~Process() {
  if (impl_->process != nullptr && !poll()) {
    terminate();
    wait();
  }
  close_pipes();
  if (impl_->process != nullptr) ::CloseHandle(impl_->process);
}

std::int64_t Process::pid() const { return impl_->pid; }
const std::string& Process::program() const { return impl_->program; }

bool Process::killed_by_us() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->killed_by_us;
}

bool Process::piped(Output which) const {
  std::lock_guard lock(impl_->mutex);
  const auto& pipe = impl_->pipes[which == Output::Out ? 0 : 1];
  return pipe.open || !pipe.data.empty();
}

ReadStatus Process::read(Output which, std::string& sink, std::chrono::milliseconds timeout) {
  const int i = which == Output::Out ? 0 : 1;
  std::unique_lock lock(impl_->mutex);
  auto& pipe = impl_->pipes[i];
  impl_->arrived.wait_for(lock, timeout, [&] { return !pipe.data.empty() || !pipe.open; });
  if (impl_->take(i, sink)) return ReadStatus::Data;
  return pipe.open ? ReadStatus::Timeout : ReadStatus::End;
}

ReadStatus Process::read_any(std::string& out, std::string& err, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  auto& pipes = impl_->pipes;
  auto ready = [&] {
    return !pipes[0].data.empty() || !pipes[1].data.empty() || (!pipes[0].open && !pipes[1].open);
  };
  impl_->arrived.wait_for(lock, timeout, ready);
  const bool a = impl_->take(0, out);
  const bool b = impl_->take(1, err);
  if (a || b) return ReadStatus::Data;
  return pipes[0].open || pipes[1].open ? ReadStatus::Timeout : ReadStatus::End;
}

void Process::close_pipes() {
  for (auto& pipe : impl_->pipes) {
    if (pipe.read == nullptr) continue;
    if (pipe.reader.joinable()) {
      // A blocked ReadFile is cancelled (again, until the reader notices),
      // and the handle is closed only once no thread can use it.
      std::unique_lock lock(impl_->mutex);
      pipe.closing = true;
      while (pipe.open) {
        if (pipe.thread != nullptr) ::CancelSynchronousIo(pipe.thread);
        impl_->arrived.wait_for(lock, std::chrono::milliseconds(10));
      }
      lock.unlock();
      pipe.reader.join();
      if (pipe.thread != nullptr) ::CloseHandle(pipe.thread);
      pipe.thread = nullptr;
    }
    ::CloseHandle(pipe.read);
    pipe.read = nullptr;
  }
}

void Process::terminate() { impl_->stop(kTerminatedCode); }
void Process::kill() { impl_->stop(kKilledCode); }

int Process::wait() {
  if (impl_->process == nullptr) return -1;
  ::WaitForSingleObject(impl_->process, INFINITE);
  return *poll();
}

std::optional<int> Process::poll() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->process == nullptr) return -1;
  if (::WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process, &code)) return -1;
  if (impl_->killed_by_us && code == impl_->stop_code) {
    return code == kKilledCode ? -9 : -15;
  }
  return static_cast<int>(code);
}

}  // namespace skarvel
