#pragma once
// Small helpers every handler of the service uses to answer.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http_message.h"

namespace skarvel {

// `text` with every path inside `folder` written relative to it (and the
// folder itself as "."), so a message names no server path.
std::string relative_to(std::string text, const std::string& folder);

using OrderedJson = nlohmann::ordered_json;

// The standard reason phrase of an HTTP status ("Not Found").
std::string reason_phrase(int status);

// Answers `body` as JSON with `status`.
void send_json(Response& res, const OrderedJson& body, int status = 200);

// Answers {"detail": detail} with `status`; without a detail, the status's
// reason phrase.
void send_error(Response& res, int status, const std::string& detail = "");

// Answers {"detail": detail} where detail is any JSON value (422 lists).
void send_detail(Response& res, int status, const OrderedJson& detail);

// The media type registered for a file name's extension, or
// "application/octet-stream".
std::string media_type_for(const std::string& filename);

// `text` as a quoted literal, the way error messages quote a user's input:
// single quotes, or double quotes when the text holds a single quote and no
// double quote; backslashes, the chosen quote and non-printable characters
// escaped.
std::string quoted_literal(const std::string& text);

// Bytes of a request shown in one line of the request log at most.
inline constexpr std::size_t LOG_REQUEST_CHARS = 300;

// One line of the request log: `INFO: addr:port - "METHOD path VERSION"
// status`. The request text is cut to LOG_REQUEST_CHARS bytes (marked by
// "..."), and control characters, backslashes, double quotes and bytes
// outside printable ASCII are escaped, so a request can never forge or
// split a log line.
std::string request_log_line(const std::string& addr, int port, std::string_view request, int status);

}  // namespace skarvel
