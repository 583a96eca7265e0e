/*
 * Turns results, failures and untrusted text into what clients and the log receive. JSON answers
 * all end in send_json: send_error picks a detail text, send_detail wraps it in an object, and
 * send_json writes status, body and content type. Quoting works one code point at a time,
 * decoding, testing whether it is printable, then writing it back as UTF-8 or as an escape, while
 * the log line works on raw bytes. The functions keep no state between calls; the media type table
 * is the one static and is constant.
 */
#include "http_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "http_message.h"

namespace skarvel {

std::string relative_to(std::string text, const std::string& folder) {
  // An empty folder would match at every position and the second replacement would never end; for
  // "/" it would turn every slash of the message into a dot.
  if (folder.empty() || folder == "/") return text;
  const auto replace_all = [&text](const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement is never searched again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // The form with the slash goes first: with folder "/g", "/g/a.mp4 in /g" becomes "a.mp4 in .".
  // In the other order the path would come out as "./a.mp4".
  replace_all(folder + "/", "");
  replace_all(folder, ".");
  return text;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void send_json(Response& res, const OrderedJson& body, int status) {
  res.status = status;
  // Compact output (indent -1). The replace handler puts U+FFFD in place of invalid UTF-8, where
  // the library's default would throw, so a file name in another encoding can't break an answer.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void send_detail(Response& res, int status, const OrderedJson& detail) {
  OrderedJson body = OrderedJson::object();
  body["detail"] = detail;
  send_json(res, body, status);
}

void send_error(Response& res, int status, const std::string& detail) {
  send_detail(res, status, detail.empty() ? reason_phrase(status) : detail);
}

std::string media_type_for(const std::string& filename) {
  // Only the last extension counts, in any case: "app.min.JS" gives ".js". A name such as ".png"
  // has no extension for std::filesystem and falls through to the default.
  std::string ext = std::filesystem::path(filename).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> TYPES[] = {
      {".mp4", "video/mp4"},       {".m4v", "video/x-m4v"},     {".mov", "video/quicktime"},
      {".html", "text/html"},      {".htm", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},        {".json", "application/json"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".svg", "image/svg+xml"},   {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},     {".txt", "text/plain"},      {".map", "application/json"},
      {".woff", "font/woff"},      {".woff2", "font/woff2"},    {".wasm", "application/wasm"},
  };
  for (const auto& [e, type] : TYPES) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes come back as themselves
// (0x80-0xFF) so that they are escaped rather than lost.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  // Needs i < s.size(). Each path advances i by at least one, which is what ends the loop in
  // quoted_literal. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 and moves i by 2.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    // The bound is tested before the byte is read, so a sequence cut off at the end of the text is
    // not read past it.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    i += 2;
    return cp;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    i += 3;
    return cp;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    i += 4;
    return cp;
  }
  ++i;
  return b0;
}

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  // Invisible characters, line separators, direction controls and surrogates. The decoder lets
  // surrogates through, so they must be stopped here before append_utf8 would write them as
  // invalid UTF-8.
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return false;
  }
  // Four bytes can decode to as much as 0x1FFFFF, beyond the last Unicode code point.
  return cp <= 0x10FFFF;
}

void append_utf8(std::string& out, char32_t cp) {
  // Expects a code point that printable() accepted. Example: U+20AC takes the three-byte branch
  // and becomes E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string request_log_line(const std::string& addr, int port, std::string_view request, int status) {
  // The cut counts raw bytes before escaping, so the written text can be up to four times as long.
  // Cutting inside a multi-byte character does no harm, as each of its bytes is escaped by itself.
  const bool cut = request.size() > LOG_REQUEST_CHARS;
  if (cut) request = request.substr(0, LOG_REQUEST_CHARS);
  std::string line = "INFO: " + addr + ":" + std::to_string(port) + " - \"";
  for (const char c : request) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\' || c == '"') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  if (cut) line += "...";
  line += "\" " + std::to_string(status) + "\n";
  return line;
}

std::string quoted_literal(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // Double quotes only for text like it's; when both kinds occur, single quotes are used and the
  // inner ones get a backslash.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    char buf[16];
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (printable(cp)) {
      append_utf8(out, cp);
    } else {
      if (cp < 0x100) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      } else if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += buf;
    }
  }
  out += quote;
  return out;
}

}  // namespace skarvel
