// Drive's HTTP client on WinHTTP (Windows). Certificates are checked
// against the system's own store; proxies follow the system's settings.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "skarvel/drive/http.h"

namespace skarvel::drive {

namespace {

// Error bodies are read for their message only; a hostile server cannot
// make us hold more than this.
constexpr std::size_t kMaxCollectedBody = 4 * 1024 * 1024;
constexpr DWORD kMaxRedirects = 10;
// How often a blocked transfer looks at its cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw NetworkError("not a UTF-8 text: " + text);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for a WinHTTP or Windows error code.
std::string describe_error(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;
  FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0,
                 nullptr);
  std::string out = text != nullptr ? narrow(text) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "WinHTTP error " + std::to_string(code);
  return out;
}

bool is_tls_failure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void fail(const std::string& url, DWORD code) {
  const std::string detail = describe_error(code) + " (" + url + ")";
  if (is_tls_failure(code)) throw TlsError(detail);
  throw NetworkError(detail);
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Ends a blocked synchronous call when the cancel flag is set: closing the
// request handle is WinHTTP's way to make a waiting call return at once.
// The transfer owns the handle again once the watcher has been stopped.
class CancelWatcher {
 public:
  CancelWatcher(const CancelFlag* cancel, HINTERNET request) : cancel_(cancel), request_(request) {
    if (cancel_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;
  ~CancelWatcher() { stop(); }

  // True when the watcher closed the request handle.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return closed_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (cancel_->load()) {
        closed_ = true;
        WinHttpCloseHandle(request_);
        return;
      }
      wake_.wait_for(lock, kCancelPoll);
    }
  }

  const CancelFlag* cancel_;
  HINTERNET request_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool closed_ = false;
};

HINTERNET session() {
  // One session for the process, as WinHTTP intends; its timeouts are the
  // sync's: no limit on name lookup, 30 s to connect, 120 s without data.
  static HINTERNET handle = [] {
    HINTERNET h = WinHttpOpen(L"skarvel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (h != nullptr) {
      const int connect_ms = static_cast<int>(HTTP_CONNECT_TIMEOUT_S * 1000);
      const int read_ms = static_cast<int>(HTTP_READ_TIMEOUT_S * 1000);
      WinHttpSetTimeouts(h, 0, connect_ms, read_ms, read_ms);
    }
    return h;
  }();
  if (handle == nullptr) throw NetworkError("cannot start WinHTTP: " + describe_error(GetLastError()));
  return handle;
}

}  // namespace

std::string ca_bundle() { return {}; }

HttpResponse http_request(const HttpRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  if (request.cancel != nullptr && request.cancel->load()) throw SyncCancelled();

  const std::wstring url = wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) fail(request.url, GetLastError());
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    throw NetworkError("unsupported address: " + request.url);
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Handle connection(WinHttpConnect(session(), host.c_str(), parts.nPort, 0));
  if (connection.h == nullptr) fail(request.url, GetLastError());
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring method = wide(request.method);
  Handle handle(WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (handle.h == nullptr) fail(request.url, GetLastError());

  // Media downloads may redirect; never from https down to http.
  DWORD option = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(handle.h, WINHTTP_OPTION_REDIRECT_POLICY, &option, sizeof option);
  option = kMaxRedirects;
  WinHttpSetOption(handle.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &option, sizeof option);
  // Compressed replies where the system can undo them (older systems
  // refuse the option and get plain replies).
  option = WINHTTP_DECOMPRESSION_FLAG_ALL;
  WinHttpSetOption(handle.h, WINHTTP_OPTION_DECOMPRESSION, &option, sizeof option);
  if (request.timeout_s > 0) {
    // A cap on the whole transfer also caps each of its waits.
    const int connect_ms = static_cast<int>(std::min(request.timeout_s, HTTP_CONNECT_TIMEOUT_S) * 1000);
    const int read_ms = static_cast<int>(std::min(request.timeout_s, HTTP_READ_TIMEOUT_S) * 1000);
    WinHttpSetTimeouts(handle.h, 0, connect_ms, read_ms, read_ms);
  }

  std::wstring headers;
  for (const auto& header : request.headers) headers += wide(header) + L"\r\n";

  HttpResponse response;
  bool too_large = false;
  DWORD error = ERROR_SUCCESS;
  std::exception_ptr failure;  // thrown by the sink; rethrown after the transfer
  CancelWatcher watcher(request.cancel, handle.h);
  const auto past_deadline = [&] {
    return request.timeout_s > 0 &&
           std::chrono::steady_clock::now() - started > std::chrono::seconds(request.timeout_s);
  };

  [&] {
    auto* body = request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
    const auto length = static_cast<DWORD>(request.body.size());
    if (!WinHttpSendRequest(handle.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), body, length, length, 0) ||
        !WinHttpReceiveResponse(handle.h, nullptr)) {
      error = GetLastError();
      return;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(handle.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      error = GetLastError();
      return;
    }
    response.status = static_cast<int>(status);
    const bool stream = request.sink && status < 400;
    char buffer[64 * 1024];
    for (;;) {
      if (request.cancel != nullptr && request.cancel->load()) return;
      if (past_deadline()) {
        error = ERROR_WINHTTP_TIMEOUT;
        return;
      }
      DWORD got = 0;
      if (!WinHttpReadData(handle.h, buffer, sizeof buffer, &got)) {
        error = GetLastError();
        return;
      }
      if (got == 0) return;  // the whole body has arrived
      if (stream) {
        try {
          request.sink(std::string_view(buffer, got));
        } catch (...) {
          failure = std::current_exception();
          return;
        }
      } else {
        if (response.body.size() + got > kMaxCollectedBody) {
          too_large = true;
          return;
        }
        response.body.append(buffer, got);
      }
    }
  }();

  if (watcher.stop()) handle.h = nullptr;  // the watcher closed it
  if (failure) std::rethrow_exception(failure);
  if (request.cancel != nullptr && request.cancel->load()) throw SyncCancelled();
  if (too_large) {
    // An error status with a huge body: keep what was read for the message.
    if (response.status >= 400) return response;
    throw NetworkError("reply from " + request.url + " is too large");
  }
  if (error != ERROR_SUCCESS) fail(request.url, error);
  return response;
}

}  // namespace skarvel::drive
