/*
 * Lists Drive folders and downloads file contents over HTTP. Each call builds an HttpRequest and
 * hands it to the AuthorizedSession, which adds the access token; _check() then turns an error
 * status into a DriveHttpError. Listings are gathered page by page in _list(), while a download is
 * regrouped into blocks of CHUNK bytes on its way to the caller's sink. The base address comes
 * from drive_api(), which accepts an override for loopback hosts only.
 */
#include "skarvel/drive/client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "url_host.h"

namespace skarvel::drive {

namespace {

// Judged by the host that the address leads to, so a value such as
// "http://127.0.0.1@elsewhere/" is refused.
bool names_loopback_host(const char* url) {
  const auto parsed = http_url_host(url);
  if (!parsed) return false;
  std::string host = *parsed;
  // Host names ignore case, so "LOCALHOST" has to match as well.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // No name is looked up: apart from localhost, the host must be a literal address.
  const auto v4 = boost::asio::ip::make_address_v4(host, ec);
  if (!ec) return v4.is_loopback();
  // URLs put IPv6 addresses in brackets, which the address parser does not expect: "[::1]" is
  // parsed as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    return !ec && v6.is_loopback();
  }
  return false;
}

}  // namespace

// Requests carry the access token, so an override may lead only to this machine. A refused value
// gives a warning and the default address, not an exception.
std::string drive_api(const char* value, std::ostream& warnings) {
  if (value == nullptr || *value == '\0') return DRIVE_API;
  if (names_loopback_host(value)) return value;
  warnings << "SKARVEL_DRIVE_API ignored: " << value
           << " is not a loopback address (127.0.0.0/8, ::1 or localhost); using " << DRIVE_API
           << std::endl;
  return DRIVE_API;
}

std::string drive_api() { return drive_api(std::getenv("SKARVEL_DRIVE_API"), std::cerr); }

RestDriveClient::RestDriveClient(std::shared_ptr<Credentials> credentials, std::string api, PostFormFn post_form)
    : api_(std::move(api)), session_(std::move(credentials), std::move(post_form)) {}

// Quotes text for a Drive query: Tom's becomes 'Tom\'s'. Unescaped, the quote would end the
// literal early and the rest would be read as query syntax.
std::string RestDriveClient::_q(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Statuses below 400 pass. The message comes from the "error" object of the reply; without such an
// object, the first 200 bytes of the body stand in for it.
void RestDriveClient::_check(const HttpResponse& response) {
  if (response.status < 400) return;
  std::string message;
  const Json body = Json::parse(response.body, nullptr, false);
  const Json* error = nullptr;
  if (!body.is_discarded() && body.is_object()) {
    const auto it = body.find("error");
    if (it != body.end() && it->is_object()) error = &*it;
  }
  if (error != nullptr) {
    const auto it = error->find("message");
    if (it != error->end() && it->is_string()) message = it->get<std::string>();
  } else {
    message = response.body.substr(0, 200);
  }
  throw DriveHttpError(response.status, message);
}

std::vector<Json> RestDriveClient::_list(const std::string& query, const std::string& fields) {
  std::vector<Json> result;
  std::string page_token;
  for (;;) {
    // The field list has to name nextPageToken, since Drive returns only the fields asked for and
    // the loop would otherwise end after the first page.
    FormFields params{{"q", query},
                      {"spaces", "drive"},
                      {"fields", "nextPageToken, files(" + fields + ")"},
                      {"pageSize", std::to_string(PAGE_SIZE)}};
    if (!page_token.empty()) params.emplace_back("pageToken", page_token);
    HttpRequest request;
    request.url = api_ + "?" + form_encode(params);
    request.headers = {"Accept: application/json"};
    const HttpResponse response = session_.request(std::move(request));
    _check(response);
    const Json body = Json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      throw DriveIoError("Drive answered a listing with something other than a JSON object");
    }
    // A page without files is no error: the token decides whether the listing goes on.
    if (const auto files = body.find("files"); files != body.end() && files->is_array()) {
      for (const auto& entry : *files) {
        if (entry.is_object()) result.push_back(entry);
      }
    }
    const auto next = body.find("nextPageToken");
    if (next == body.end() || !next->is_string() || next->get<std::string>().empty()) return result;
    const std::string token = next->get<std::string>();
    // The same token twice in a row would fetch the same page forever.
    if (token == page_token) throw DriveHttpError(response.status, "the Drive listing repeats its page token");
    page_token = token;
  }
}

// Drive allows several folders of one name, so the result can hold more than one entry.
std::vector<Json> RestDriveClient::list_folders(const std::string& name) {
  return _list("name=" + _q(name) + " and mimeType='" + FOLDER_MIME + "' and trashed=false", "id, name");
}

std::vector<Json> RestDriveClient::list_children(const std::string& parent_id) {
  return _list(_q(parent_id) + " in parents and trashed=false", "id, name, mimeType, size");
}

// Blocks reach the sink as they fill, so when this throws, the sink may already hold part of the
// file.
void RestDriveClient::download(const std::string& file_id, const ByteSink& out, const CancelFlag& cancel,
                               const BytesFn& on_bytes) {
  std::string block;
  block.reserve(CHUNK);
  // Hands one whole block to the sink, unless the sync was cancelled.
  auto flush = [&] {
    // The flag is tested before the empty check, so the final flush reports a cancellation even
    // when no bytes are left.
    if (cancel.load()) throw SyncCancelled();
    if (block.empty()) return;
    out(block);
    if (on_bytes) on_bytes(block.size());
    block.clear();
  };
  HttpRequest request;
  request.url = api_ + "/" + percent_encode(file_id, "_.-~/") + "?alt=media";
  request.cancel = &cancel;
  // Incoming pieces need not match the block size. With room for 3 bytes and 5 arriving, 3 fill
  // the block and flush it, and 2 start the next.
  request.sink = [&](std::string_view data) {
    while (!data.empty()) {
      const std::size_t take = std::min(CHUNK - block.size(), data.size());
      block.append(data.substr(0, take));
      data.remove_prefix(take);
      if (block.size() == CHUNK) flush();
    }
  };
  const HttpResponse response = session_.request(std::move(request));
  // Checked before the last flush, so an error status keeps the remaining bytes from the sink.
  _check(response);
  flush();
}

}  // namespace skarvel::drive
