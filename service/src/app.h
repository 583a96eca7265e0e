#pragma once
// An application answers HTTP requests. The editor of one game, the library
// front door and the password gate are applications; the gate and the front
// door wrap others. The server hands each request to one root application.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http_message.h"

namespace skarvel {
class VerdictTicket;
}

namespace skarvel {

// What an application decides from a request head alone, before the body
// is read.
struct Screening {
  enum class Kind {
    Admit,   // read the body and call handle()
    Answer,  // send `res` as it stands: a refusal, or an answer that needs
             // nothing but the head; any body is not read
    Drop,    // close the connection without an answer
  };
  Kind kind = Kind::Admit;
  // Admit, Answer or Drop only after this long; the server holds the
  // connection without a thread meanwhile.
  std::chrono::milliseconds delay{0};
  // The request presented what the service asks of its clients (the right
  // password, where one is asked). A connection counts as proven once such
  // a request's delay has passed; until then it is one a client may hold
  // open without the password (see ServerOptions).
  bool trusted = true;
  // Admit: handle() answers at once, never waiting on a child process, the
  // network or a lock held for long (a file to send, a record to read), so
  // the server may run it on its event loop instead of a worker thread.
  bool quick = false;
  // A verdict that waits for its time: the server delivers it once the
  // delay has passed, and drops it when the connection goes first (which
  // gives the time back to the budget it came from).
  std::shared_ptr<VerdictTicket> ticket;
};

class App {
 public:
  virtual ~App() = default;
  // Looks at a request head (no body yet) and may refuse it before the
  // body is read. Admits everything unless overridden. May be called from
  // many threads at once.
  virtual Screening screen(const Request& head, Response& res);
  // Answers one request. May be called from many threads at once. Throwing
  // is allowed; the server turns an escaped exception into a 500.
  virtual void handle(const Request& req, Response& res) = 0;
};

// True for a WebSocket opening handshake (the service speaks no WebSocket).
bool is_websocket_request(const Request& req);

// Method-and-path routing over the decoded path. A pattern is a path whose
// segments are literal, "{}" (one non-empty segment, never holding "/",
// handed to the route) or, as the last one, "{...}" (the non-empty rest of
// the path, "/" included). A HEAD request is routed like GET.
class Router {
 public:
  using Params = std::vector<std::string>;
  using Fn = std::function<void(const Request&, Response&, const Params&)>;

  void add(const std::string& method, const std::string& pattern, Fn fn);

  // The values of the pattern's "{}" and "{...}" parts when `path` matches it.
  static bool match(const std::string& pattern, const std::string& path, Params& params);

  // Answers the request through the first route whose method and whole path
  // match and returns true. Otherwise returns false and leaves `res` alone;
  // `path_known` tells whether some route of another method matched.
  bool dispatch(const Request& req, Response& res,
                bool* path_known = nullptr) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Fn fn;
  };
  std::vector<Route> routes_;
};

}  // namespace skarvel
