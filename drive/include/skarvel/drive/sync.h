#pragma once
// One Drive sync: sign in, download every game the phone uploaded under
// SkarvelRecorder/ into the games library, merge each game's clips.json,
// and report the outcome. The entry points never throw: failures and
// cancellation come back as a SyncResult.
//
// A game is marked "partial" in its .sync.json before its first download
// and "complete" once its downloads and the merge are done, so that no
// editor opens a game mid-copy. Downloads land under a dot-named ".part"
// name and are renamed only when complete.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarvel/drive/auth.h"
#include "skarvel/drive/client.h"
#include "skarvel/drive/plan.h"

namespace skarvel::drive {

inline constexpr const char* ROOT_FOLDER = "SkarvelRecorder";

struct SyncResult {
  std::string message;
  bool ok = false;
  bool changed = false;
  bool cancelled = false;
};

using ClientFactory = std::function<std::unique_ptr<DriveClient>(std::shared_ptr<Credentials>)>;

// Passes progress on at most every `interval` (forced reports and the
// first report always pass).
class _Throttle {
 public:
  explicit _Throttle(ProgressFn fn, std::chrono::duration<double> interval = std::chrono::milliseconds(100));
  void operator()(const std::string& message, std::optional<double> fraction, bool force = false);

 private:
  ProgressFn fn_;
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct SyncOptions {
  const CancelFlag* cancel = nullptr;   // absent: never cancelled
  ProgressFn on_progress;
  AuthUrlFn on_auth_url;
  DriveAuth* auth = nullptr;            // absent: one with all defaults
  ClientFactory client_factory;         // absent: RestDriveClient
};

SyncResult sync_games(const fs::path& games_dir, const SyncOptions& options = {});
SyncResult sign_out(DriveAuth* auth = nullptr);
bool is_configured();
bool is_signed_in(const DriveAuth* auth = nullptr);

// One run against a signed-in client. Throws on failure (SyncCancelled,
// DriveHttpError, RefreshError, NetworkError, file failures).
SyncResult run_sync(DriveClient& client, const fs::path& games_dir, const CancelFlag& cancel,
                    const ProgressFn& on_progress);

// Downloads one file to `dest` through ".<name>.part". Never leaves a
// truncated file under the final name; without `replace`, never replaces
// a file that appeared meanwhile.
void download_file(DriveClient& client, const RemoteFile& file, const fs::path& dest, const CancelFlag& cancel,
                   _Throttle* progress, const std::string& label, bool replace = false);

// Merges the Drive clips.json into the game's; true when it wrote.
bool _merge_sidecar(DriveClient& client, const RemoteFile& remote, const fs::path& game_dir,
                    const RenameMap& renamed, const CancelFlag& cancel, std::vector<std::string>& warnings);

std::vector<RemoteFile> _remote_files(const std::vector<Json>& entries);

}  // namespace skarvel::drive
