// Files, locks, times and process ids on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "skarvel/errors.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/names.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, DWORD err) {
  throw Error(what + " " + utf8_from_path(path) + ": " + std::system_category().message(static_cast<int>(err)));
}

// Each CreateFileW here shares all access. Without the delete share, an open file could not be
// renamed, replaced or deleted by others, which the POSIX-style replace below counts on.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns one handle and closes it on every way out, exceptions included. Copying is off because two
// owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Windows has two values for no handle: CreateFileW fails with INVALID_HANDLE_VALUE, many other
  // calls with null.
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// WriteFile counts in 32 bits, so content goes out in pieces of at most 1 GiB: 2.5 GiB takes at
// least three calls. On false, GetLastError still tells why.
bool write_all(HANDLE h, std::string_view content) {
  while (!content.empty()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    if (!::WriteFile(h, content.data(), chunk, &wrote, nullptr)) return false;
    content.remove_prefix(wrote);
  }
  return true;
}

std::int64_t unix_ns(FILETIME ft) {
  // The halves are joined by shifting, since a FILETIME need not be aligned as a 64-bit integer.
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The subtraction moves the start to 1970: 116444736010000000 leaves 10000000 ticks, which is
  // 1000000000 ns or one second. Earlier moments come out negative.
  return (ticks - 116444736000000000LL) * 100;  // 100 ns ticks since 1601
}

// Windows 10 on NTFS replaces as POSIX does: a reader that shares delete
// keeps reading the old file. False where the system or the file system
// offers no such replace (then the classic one follows).
bool replace_with_posix_semantics(const fs::path& from, const fs::path& to) {
  // FileRenameInfoEx (Windows 10 1709 and later), which mingw's headers
  // name only for a later API level than the build's.
  const auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  Handle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Any false here sends replace_file to the classic way, which then reports the error if the
  // cause persists.
  if (!h.ok()) return false;
  std::wstring target(32768, L'\0');
  const DWORD n = ::GetFullPathNameW(to.c_str(), static_cast<DWORD>(target.size()), target.data(), nullptr);
  // On success the result is the length without the ending zero. If the buffer is too small it is
  // the size needed, so a value at or above the buffer's size means nothing usable was written.
  if (n == 0 || n >= target.size()) return false;
  target.resize(n);
  // FILE_RENAME_INFO already holds one character of the name, so adding the full length leaves
  // room for an ending zero, which the zeroed vector supplies.
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  // Counted in bytes, not characters: a target of 10 characters gives 20.
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  if (!::SetFileInformationByHandle(h.get(), rename_info_ex, info, static_cast<DWORD>(buffer.size()))) {
    return false;
  }
  ::FlushFileBuffers(h.get());
  return true;
}

}  // namespace

void replace_file(const fs::path& from, const fs::path& to) {
  if (replace_with_posix_semantics(from, to)) return;
  // The classic replace: a reader that opened the target blocks it until it
  // closes the file, so it is retried for up to five seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD err = ::GetLastError();
    // Access denied is ambiguous: it may be a reader in the way or a lasting lack of rights. The
    // latter therefore also costs the full wait before the error appears.
    const bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    // The deadline is checked after an attempt, so at least one is made however late it is.
    if (!busy || std::chrono::steady_clock::now() >= give_up) fail("Cannot replace", to, err);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Without MOVEFILE_REPLACE_EXISTING the system itself refuses a taken name, so check and move are
// one step. MOVEFILE_COPY_ALLOWED is absent too, so a file is not moved to another volume but
// raises the error below.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  fail("Cannot move", from, err);
}

// CREATE_NEW fails if the name exists, so only one of several racing callers gets true. If writing
// then fails, the file stays behind with what it has, and the name remains taken.
bool create_exclusive(const fs::path& path, std::string_view content) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    fail("Cannot create", path, err);
  }
  if (!write_all(h.get(), content)) fail("Cannot write", path, ::GetLastError());
  return true;
}

// The POSIX permission mode has no counterpart here and is ignored. CREATE_ALWAYS empties an
// existing file at once, so a failure later does not bring the old content back.
void write_durably(const fs::path& path, std::string_view content, int) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.ok()) fail("Cannot write", path, ::GetLastError());
  // The flush comes after the whole content, so a normal return means that Windows was asked to
  // put it on the disk and reported success.
  if (!write_all(h.get(), content) || !::FlushFileBuffers(h.get())) fail("Cannot write", path, ::GetLastError());
}

std::optional<std::string> read_file_shared(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.ok()) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    // A read error drops what was gathered, so a caller does not get half a file as if it were
    // whole.
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    // A successful read of zero bytes marks the end, so an empty file gives an empty string and
    // not nullopt.
    if (got == 0) break;
    out.append(buffer, got);
  }
  return out;
}

FileLock::FileLock(const fs::path& path) {
  // A raw handle, as it must stay open for the object's life. When the constructor throws, the
  // destructor does not run, hence the close by hand on failure.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("Cannot lock", path, ::GetLastError());
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the lock is free. The range starts at 0
  // and has the largest length, so it covers the whole file, even an empty one. Windows enforces
  // such a lock: reads and writes through other handles fail meanwhile.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    fail("Cannot lock", path, err);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing releases the lock
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  // Asking for no access is enough to query a file and works where reading is denied.
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open folders.
  Handle h(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.ok() || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  // Volume serial number and file index play the part of device and inode. The index comes in
  // halves: high 1 and low 2 make 4294967298.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Asks by name without opening a handle, which file_status needs for its identity and link count.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                             data.nFileSizeLow),
                   unix_ns(data.ftLastWriteTime)};
}

// Windows has no documented lookup relative to an open folder: the
// folder's path is kept and joined.
OpenFolder::OpenFolder(const fs::path& path) : path_(path) {}

OpenFolder::~OpenFolder() = default;

std::optional<FileStamp> OpenFolder::stamp(const std::string& name) const {
  // The name is UTF-8. Joined as a plain string, it would be read in the system's code page, and
  // names beyond ASCII could miss their file.
  return file_stamp(path_ / path_from_utf8(name));
}

std::optional<FileStatus> file_status(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.ok() || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  FileStatus status;
  status.identity = {info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                          info.nFileSizeLow);
  status.modified_ns = unix_ns(info.ftLastWriteTime);
  FILE_BASIC_INFO basic{};
  // The first query has no change time, so a second one fetches it. If that fails, changed_ns
  // keeps its initial value and the rest of the status is still returned.
  if (::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    status.changed_ns = (basic.ChangeTime.QuadPart - 116444736000000000LL) * 100;
  }
  status.links = info.nNumberOfLinks;
  // Anything that is not a folder counts as regular here, a wider test than S_ISREG on POSIX.
  status.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return status;
}

void flush_file(const fs::path& path) {
  // FlushFileBuffers requires write access, so a file marked read-only already fails at this open.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.ok()) fail("Cannot open", path, ::GetLastError());
  if (!::FlushFileBuffers(h.get())) fail("Cannot write to disk", path, ::GetLastError());
}

void flush_folder(const fs::path&) noexcept {
  // Windows keeps a folder's names with the files' own metadata; there is
  // no separate flush of a folder.
}

void copy_file_content(const fs::path& from, const fs::path& to) {
  Handle in(::CreateFileW(from.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!in.ok()) fail("Cannot read", from, ::GetLastError());
  Handle out(::CreateFileW(to.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
  if (!out.ok()) fail("Cannot write", to, ::GetLastError());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      fail("Cannot read", from, ::GetLastError());
    }
    if (got == 0) break;
    // Continues after a partial write from where it stopped, and ends once all the bytes of this
    // read are out.
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!::WriteFile(out.get(), buffer.data() + done, got - done, &wrote, nullptr)) {
        fail("Cannot write", to, ::GetLastError());
      }
      done += wrote;
    }
  }
  if (!::FlushFileBuffers(out.get())) fail("Cannot write to disk", to, ::GetLastError());
}

std::string host_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  // On input `size` counts the ending zero, on return it does not, so it is exactly the length for
  // the string below.
  if (!::GetComputerNameW(name, &size)) return {};
  return utf8_from_path(fs::path(std::wstring(name, size)));
}

std::int64_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Being denied access shows that the process exists. Other errors count as not alive.
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone holds a handle to it, so opening proves
  // nothing. Its handle is signalled at the end, and a wait of zero that times out means it still
  // runs.
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

std::optional<std::tm> local_time(std::time_t when) {
  std::tm fields{};
  // Microsoft's version takes the result first and the time second, and returns zero on success.
  if (::localtime_s(&fields, &when) != 0) return std::nullopt;
  return fields;
}

// From the calendar itself: the C runtime's gmtime_s and _mkgmtime refuse
// moments before 1970.
std::optional<std::tm> utc_time(std::time_t when) {
  using namespace std::chrono;
  const sys_seconds moment{seconds(when)};
  // floor rounds towards the past, also before 1970: for -1 the day is 31 December 1969 and the
  // time left is 23:59:59. A plain cast would give 1 January and a negative time.
  const sys_days day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss time{moment - day};
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.tm_hour = static_cast<int>(time.hours().count());
  fields.tm_min = static_cast<int>(time.minutes().count());
  fields.tm_sec = static_cast<int>(time.seconds().count());
  // c_encoding counts from Sunday as 0, as tm_wday does.
  fields.tm_wday = static_cast<int>(weekday(day).c_encoding());
  // Days since 1 January, so the first day of the year is 0.
  fields.tm_yday = static_cast<int>((day - sys_days(date.year() / January / 1)).count());
  return fields;
}

// Whole months are added to January first, then the days: year 2023 with tm_mon 13 and tm_mday 30
// gives 1 February 2024 plus 29 days, so 1 March. The weekday, day of the year and daylight fields
// are not read.
std::time_t time_from_utc(std::tm fields) {
  using namespace std::chrono;
  // Out-of-range fields carry over, as timegm's do.
  const sys_days month_start{year_month_day(year(fields.tm_year + 1900) / January / 1) + months(fields.tm_mon)};
  const sys_seconds moment = month_start + days(fields.tm_mday - 1) + hours(fields.tm_hour) +
                             minutes(fields.tm_min) + seconds(fields.tm_sec);
  return static_cast<std::time_t>(moment.time_since_epoch().count());
}

}  // namespace skarvel
