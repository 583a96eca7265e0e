#pragma once
// The three Drive operations the sync needs, and the real client over the
// Drive API v3.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel/drive/auth.h"
#include "skarvel/drive/http.h"

namespace skarvel::drive {

inline constexpr const char* DRIVE_API = "https://www.googleapis.com/drive/v3/files";
inline constexpr const char* FOLDER_MIME = "application/vnd.google-apps.folder";
inline constexpr std::size_t CHUNK = 1048576;
inline constexpr int PAGE_SIZE = 1000;

// The Drive files address in use: $SKARVEL_DRIVE_API when it names a
// loopback address (the tests' fake Drive), else DRIVE_API.
std::string drive_api();
// The same for a given value (null or empty: DRIVE_API). A value that does
// not name a host in 127.0.0.0/8, ::1 or localhost is ignored with a line
// on `warnings`: the bearer token goes only where the user signed in or to
// this machine.
std::string drive_api(const char* value, std::ostream& warnings);

using ByteSink = std::function<void(std::string_view block)>;
using BytesFn = std::function<void(std::size_t length)>;

class DriveClient {
 public:
  virtual ~DriveClient() = default;
  // Folders named exactly `name`, not in the trash (entries with id, name).
  virtual std::vector<Json> list_folders(const std::string& name) = 0;
  // Items directly inside `parent_id`, not in the trash (id, name,
  // mimeType, size when Drive has one).
  virtual std::vector<Json> list_children(const std::string& parent_id) = 0;
  // Writes the file's content to `out`; throws SyncCancelled as soon as the
  // cancel flag is seen; `on_bytes` gets each written block's length.
  virtual void download(const std::string& file_id, const ByteSink& out, const CancelFlag& cancel,
                        const BytesFn& on_bytes) = 0;
};

class RestDriveClient : public DriveClient {
 public:
  explicit RestDriveClient(std::shared_ptr<Credentials> credentials, std::string api = drive_api(),
                           PostFormFn post_form = {});

  std::vector<Json> list_folders(const std::string& name) override;
  std::vector<Json> list_children(const std::string& parent_id) override;
  void download(const std::string& file_id, const ByteSink& out, const CancelFlag& cancel,
                const BytesFn& on_bytes) override;

  // The Drive query literal of a text: 'O\'Neil'.
  static std::string _q(const std::string& text);
  // Every page of one listing, in Drive's order.
  std::vector<Json> _list(const std::string& query, const std::string& fields);
  // Throws DriveHttpError for a status of 400 or more.
  static void _check(const HttpResponse& response);

 private:
  std::string api_;
  AuthorizedSession session_;
};

}  // namespace skarvel::drive
