/*
 * Brings game recordings from Google Drive folders into local game directories and merges the
 * phone's clips.json into the local one. sync_games takes the process-wide lock, obtains
 * credentials and hands a client to run_sync, which plans each game folder, downloads the planned
 * files through hidden part files and then merges the sidecar. A game that gets new files is
 * marked "partial" before its first download and "complete" after its last step, so an interrupted
 * run stays recognisable to the next one. Failures travel up as exceptions, and sync_games turns
 * them into a SyncResult. sign_out shares the same lock, so the token is not removed in the middle
 * of a sync.
 */
#include "skarvel/drive/sync.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>

#include "skarvel/atomic_file.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/names.h"
#include "skarvel/sidecar_lock.h"

namespace skarvel::drive {

namespace {

// One sync or sign-out at a time in this process; also keeps two of them
// from writing the token file at once.
std::mutex _busy;

const char* const kGoogleTypePrefix = "application/vnd.google-apps.";

void log_line(const std::string& line) { std::cerr << line << std::endl; }


// Writes downloaded blocks to a file, reporting failures as DriveIoError.
class FileSink {
 public:
  // Truncation drops whatever an earlier attempt left under the same name, so the sink starts from
  // an empty file.
  explicit FileSink(const fs::path& path) : path_(path) {
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) fail();
  }

  void write(std::string_view data) {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) fail();
  }
  // Closing flushes the stream's buffer, so a full disk may show up only here. Callers must call
  // this before trusting the file, because the destructor would swallow the error.
  void close() {
    out_.close();
    if (!out_) fail();
  }

 private:
  // The stream keeps no reason of its own; the C library's last one is it.
  [[noreturn]] void fail() {
    // errno is read first, since building the message below could overwrite it.
    const int err = errno;
    throw DriveIoError("Cannot write " + utf8_from_path(path_) + ": " +
                       (err != 0 ? std::error_code(err, std::generic_category()).message() : "write failed"));
  }
  fs::path path_;
  std::ofstream out_;
};

// Accepts a size as an integer, a float or decimal text, because JSON from Drive may carry 64-bit
// numbers as strings. Anything else, or text with other characters in it, gives nullopt, which
// callers treat as size unknown.
std::optional<std::int64_t> parse_size(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double outside the int64 range is undefined behaviour. The bound of 9.0e18 lies
    // just under the int64 maximum of about 9.22e18.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // The text is not empty here, so text[0] exists. For " +42 " the trimmed text is "+42",
  // digits_from is 1 and two digits remain, giving 42; a lone "+" is rejected by the size test
  // below.
  std::size_t digits_from = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Eighteen digits at most always fit in an int64, whose maximum has nineteen, so stoll cannot
  // throw for range.
  if (text.size() == digits_from || text.size() - digits_from > 18 ||
      text.find_first_not_of("0123456789", digits_from) != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

// A missing key and a null both give an empty string, which callers treat as absent. A value that
// is not a string comes back as its JSON text, so the number 12 becomes "12".
std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Json member(const Json& object, const char* key) {
  const auto it = object.find(key);  // end() for a non-object too
  return it != object.end() ? *it : Json();
}

// The third value is the one run_sync fills with its changed flag. It is true here because files
// may have arrived before the cancel, so callers should look at the disk again.
SyncResult cancelled_result() { return {"Sync cancelled.", false, true, true}; }

// Client failures and NotConfigured get a single line; other errors are followed by their nested
// causes.
void log_failure(const std::exception& error) {
  std::string line = "Drive sync failed: " + error_kind(error) + ": " + error.what();
  if (!is_client_failure(error) && dynamic_cast<const NotConfigured*>(&error) == nullptr) {
    // The chain of errors that led here, innermost last.
    const std::exception* link = &error;
    // Owns the nested exception so that link can still point at it after the catch block below has
    // ended.
    std::exception_ptr holder;
    // The bound of ten links keeps the log entry short, however deep the nesting goes.
    for (int i = 0; i < 10; ++i) {
      const auto* nested = dynamic_cast<const std::nested_exception*>(link);
      if (nested == nullptr || !nested->nested_ptr()) break;
      holder = nested->nested_ptr();
      try {
        std::rethrow_exception(holder);
      } catch (const std::exception& inner) {
        link = &inner;
      } catch (...) {
        break;
      }
      line += std::string("\n  while handling ") + error_kind(*link) + ": " + link->what();
    }
  }
  log_line(line);
}

}  // namespace

_Throttle::_Throttle(ProgressFn fn, std::chrono::duration<double> interval)
    : fn_(std::move(fn)), interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval)) {}

// Drops a message that comes sooner than interval_ after the last one delivered. A forced message
// passes regardless and also restarts the interval, so an ordinary update right behind it is held
// back. Without a callback the call does nothing.
void _Throttle::operator()(const std::string& message, std::optional<double> fraction, bool force) {
  if (!fn_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && last_ && now - *last_ < interval_) return;
  last_ = now;
  fn_(message, fraction);
}

// Reduces a raw Drive listing to files that can be downloaded. Folders and Google's own document
// types are skipped, as are entries without an id or whose name safe_name refuses; the name later
// becomes part of a local path.
std::vector<RemoteFile> _remote_files(const std::vector<Json>& entries) {
  std::vector<RemoteFile> files;
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string mime = text_of(entry, "mimeType");
    if (mime == FOLDER_MIME || mime.rfind(kGoogleTypePrefix, 0) == 0) continue;
    const auto name_it = entry.find("name");
    const auto name = name_it != entry.end() ? safe_name(*name_it) : std::nullopt;
    const std::string id = text_of(entry, "id");
    if (!name || id.empty()) continue;
    RemoteFile file{id, *name, std::nullopt};
    // An absent or unreadable size stays nullopt, and download_file then reports no fraction and
    // does not check the length.
    if (const auto size = entry.find("size"); size != entry.end()) file.size = parse_size(*size);
    files.push_back(std::move(file));
  }
  return files;
}

// Downloads into a hidden part file beside dest and renames it at the end, so dest appears only
// with its full content. Both paths share a directory, which keeps the rename within one file
// system. For "a.mp4" the part file is ".a.mp4.part", the pattern run_sync clears away before
// downloading.
void download_file(DriveClient& client, const RemoteFile& file, const fs::path& dest, const CancelFlag& cancel,
                   _Throttle* progress, const std::string& label, bool replace) {
  const fs::path part = dest.parent_path() / ("." + dest.filename().string() + ".part");
  skarvel::RemoveOnExit cleanup(part);  // a failed or cancelled download leaves nothing behind
  {
    FileSink sink(part);
    std::int64_t got = 0;
    client.download(
        file.id, [&](std::string_view block) { sink.write(block); }, cancel,
        [&](std::size_t length) {
          got += static_cast<std::int64_t>(length);
          // A size of zero would divide by zero. Otherwise 5 of 20 bytes gives 0.25, and the cap
          // at 1.0 covers a file that has grown since it was listed.
          if (progress != nullptr && file.size && *file.size != 0) {
            (*progress)(label, std::min(1.0, static_cast<double>(got) / static_cast<double>(*file.size)));
          }
        });
    sink.close();
  }
  // Catches a cancel that came after the last block, so the file does not appear under its final
  // name.
  if (cancel.load()) throw SyncCancelled();
  if (file.size) {
    // The length is taken from the disk after the sink has closed, so it covers what was really
    // written, not just what was received.
    const auto got = static_cast<std::int64_t>(fs::file_size(part));
    if (got != *file.size) {
      throw DriveIoError(file.name + ": downloaded " + std::to_string(got) + " bytes, Drive has " +
                         std::to_string(*file.size));
    }
  }
  if (replace) {
    fs::rename(part, dest);
    return;
  }
  const std::string appeared = dest.filename().string() + " appeared while downloading; left as it is";
  // Nothing that appeared meanwhile is overwritten.
  if (!rename_no_replace(part, dest)) throw DriveIoError(appeared);
}

// Returns true only when it has written clips.json. Unreadable input on either side is not an
// error: the local file stays as it is, and a warning is added unless the local copy is fine and
// just the phone's is unreadable.
bool _merge_sidecar(DriveClient& client, const RemoteFile& remote, const fs::path& game_dir,
                    const RenameMap& renamed, const CancelFlag& cancel, std::vector<std::string>& warnings) {
  const fs::path drive_copy = game_dir / ".clips.json.drive";
  skarvel::RemoveOnExit cleanup(drive_copy);
  RemoteFile unsized = remote;
  // Without a size, download_file skips its length check, so a sidecar whose length differs from
  // the listing is still accepted. The JSON parse below decides whether it is usable.
  unsized.size.reset();
  // Replacing is right here, because the destination is a scratch copy that an interrupted run may
  // have left behind.
  download_file(client, unsized, drive_copy, cancel, nullptr, "", true);
  const auto phone = read_json_object(drive_copy);
  const std::string game = game_dir.filename().string();
  const fs::path local_path = game_dir / SIDECAR;
  // The read-modify-write of clips.json holds the lock an editor's store
  // holds for its saves, so neither writes over the other's change.
  const skarvel::SidecarLock lock(local_path);

  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing file and is not
  // treated as a missing clips.json.
  if (!fs::exists(fs::symlink_status(local_path, ec))) {
    if (!phone) {
      warnings.push_back(game + "/clips.json on Drive could not be read; the editor will seed POIs itself");
      return false;
    }
    write_file_atomic(local_path, sync_json_text(with_filenames(*phone, renamed)), ".tmp");
    return true;
  }
  const auto local = read_json_object(local_path);
  if (!local) {
    warnings.push_back(game + "/clips.json could not be read; left as it is");
    return false;
  }
  if (!phone) return false;
  const auto merged = merge_clips_json(*local, *phone, renamed);
  if (!merged) return false;

  const fs::path backup = game_dir / "clips.json.bak";
  // An existing backup is kept, so later merges do not replace the earlier state it holds.
  if (!fs::exists(fs::symlink_status(backup, ec))) {
    // The copy appears under its name only when complete.
    const fs::path backup_tmp = game_dir / "clips.json.bak.tmp";
    fs::copy_file(local_path, backup_tmp, fs::copy_options::overwrite_existing);
    // Gives the backup the original's modification time, which the copy would not otherwise carry
    // over.
    fs::last_write_time(backup_tmp, fs::last_write_time(local_path));
    fs::rename(backup_tmp, backup);
  }
  write_file_atomic(local_path, sync_json_text(*merged), ".tmp");
  return true;
}

// Walks every root folder, since Drive allows several with the same name, and treats each
// subfolder as one game. Errors and cancellation leave by exception; a game in progress then keeps
// its "partial" mark and the games already finished keep theirs.
SyncResult run_sync(DriveClient& client, const fs::path& games_dir, const CancelFlag& cancel,
                    const ProgressFn& on_progress) {
  _Throttle throttle(on_progress);
  throttle("Searching for the phone's uploads...", std::nullopt, true);
  const std::vector<Json> roots = client.list_folders(ROOT_FOLDER);
  if (roots.empty()) {
    return {"No SkarvelRecorder folder found in Google Drive. The phone app creates it on its first upload; if the "
            "phone has uploaded, this app may not be allowed to see it (see Sign out / reconnect, and use the same "
            "Google account as the phone).",
            true};
  }
  int downloaded = 0;
  int completed = 0;
  bool changed = false;
  std::vector<std::string> warnings;

  for (const Json& root : roots) {
    const std::string root_id = text_of(root, "id");
    if (root_id.empty()) continue;
    for (const Json& child : client.list_children(root_id)) {
      if (!child.is_object() || text_of(child, "mimeType") != FOLDER_MIME) continue;
      if (cancel.load()) throw SyncCancelled();
      const auto name_it = child.find("name");
      const auto game = name_it != child.end() ? safe_name(*name_it) : std::nullopt;
      const std::string child_id = text_of(child, "id");
      if (!game || child_id.empty()) continue;

      const auto files = _remote_files(client.list_children(child_id));
      const fs::path game_dir = games_dir / *game;
      // The plan compares the remote files with what is in game_dir, so it is made before the
      // directory is created or changed. An empty plan leaves the disk untouched.
      const GamePlan plan = plan_game(*game, files, game_dir);
      if (plan.empty()) continue;

      fs::create_directories(game_dir);
      for (const auto& entry : fs::directory_iterator(game_dir)) {
        const std::string entry_name = entry.path().filename().string();
        // Removes part files left by a run that ended without cleaning up. The length test
        // excludes a file named just ".part".
        if (entry_name.size() > 5 && entry_name.front() == '.' && entry_name.ends_with(".part") &&
            !entry.is_directory()) {
          fs::remove(entry.path());
        }
      }
      // Read before the "partial" state is written over it, because both writes below are given
      // the earlier content.
      const auto previous = read_json_object(game_dir / SYNC_STATE);
      // A "partial" left by an earlier Drive sync must end "complete" even
      // when nothing is left to download.
      const bool left_partial = previous && member(*previous, "state") == "partial" &&
                                member(member(*previous, "device"), "serial") == "drive";
      // Decided before downloading, since afterwards the new files would already be in game_dir.
      const bool marked = plan.downloads_new_files(game_dir) || left_partial;
      if (marked) {
        write_sync_state(game_dir, "partial", plan.expected_clips, previous);
        changed = true;
      }

      // The manifest goes last, so it does not appear before the clips and other files. The
      // pointers refer into plan, which is const and outlives this loop.
      std::vector<const RemoteFile*> work;
      for (const auto& file : plan.clips) work.push_back(&file);
      for (const auto& file : plan.others) work.push_back(&file);
      if (plan.manifest) work.push_back(&*plan.manifest);
      for (std::size_t i = 0; i < work.size(); ++i) {
        const RemoteFile& file = *work[i];
        const std::string text = "Downloading " + *game + ": " + file.name + " (" + std::to_string(i + 1) + " of " +
                                 std::to_string(work.size()) + ")...";
        const bool sized = file.size && *file.size != 0;
        throttle(text, sized ? std::optional<double>(0.0) : std::nullopt, true);
        download_file(client, file, game_dir / path_from_utf8(file.name), cancel, &throttle, text);
        ++downloaded;
      }
      // Runs after the downloads, and plan.renamed lets the merge use the file names chosen
      // locally.
      if (plan.sidecar && _merge_sidecar(client, *plan.sidecar, game_dir, plan.renamed, cancel, warnings)) {
        changed = true;
      }
      // Reached only when every download succeeded, because a failure would have thrown past this
      // point.
      if (marked) {
        write_sync_state(game_dir, "complete", plan.expected_clips, previous);
        ++completed;
      }
    }
  }

  // Three files in one game read "Sync complete: 3 file(s) downloaded into 1 game(s)."; with no
  // game completed the sentence ends after "downloaded".
  std::string summary = "Sync complete: " + std::to_string(downloaded) + " file(s) downloaded";
  summary += completed > 0 ? " into " + std::to_string(completed) + " game(s)." : ".";
  if (!warnings.empty()) {
    std::string joined;
    for (const auto& warning : warnings) joined += (joined.empty() ? "" : "; ") + warning;
    // Warnings make the result unsuccessful, yet changed is passed on because files may still have
    // been written.
    return {summary + " Warning: " + joined, false, changed};
  }
  return {summary, true, changed};
}

SyncResult sync_games(const fs::path& games_dir, const SyncOptions& options) {
  // Does not wait: a second caller gets an answer at once instead of queueing behind a long
  // download.
  std::unique_lock lock(_busy, std::try_to_lock);
  if (!lock.owns_lock()) return {"A sync is already running.", false};

  const CancelFlag never{false};
  const CancelFlag& cancel = options.cancel != nullptr ? *options.cancel : never;
  // Declared outside the condition because the default client factory captures auth by reference,
  // so the object must live until the sync ends.
  std::optional<DriveAuth> default_auth;
  if (options.auth == nullptr) default_auth.emplace();
  DriveAuth& auth = options.auth != nullptr ? *options.auth : *default_auth;
  const ClientFactory factory =
      options.client_factory ? options.client_factory : ClientFactory([&auth](std::shared_ptr<Credentials> creds) {
        return std::make_unique<RestDriveClient>(std::move(creds), drive_api(), auth.post_form);
      });
  const ProgressFn& on_progress = options.on_progress;

  try {
    if (on_progress) on_progress("Initializing Google Sign-In...", std::nullopt);
    const ClientConfig client = load_client(auth.client_path());
    auto stored = auth.stored(client);
    // Stored credentials are used when there are any; otherwise the user has to sign in first.
    auto creds = std::make_shared<Credentials>(stored ? std::move(*stored)
                                                      : auth.login(client, cancel, on_progress, options.on_auth_url));
    SyncResult result;
    try {
      result = run_sync(*factory(creds), games_dir, cancel, on_progress);
    } catch (const std::exception& error) {
      // Only a rejected sign-in that is not a client failure is retried, and just once: an error
      // from the second run goes to the outer handlers.
      if (!is_auth_failure(error) || is_client_failure(error)) throw;
      log_line("Drive sign-in rejected (" + describe(error, auth.client_path()) + "); signing in again");
      if (on_progress) on_progress("Google sign-in expired or was revoked - signing in again...", std::nullopt);
      // The rejected token is dropped first, so it is not picked up again if the new sign-in is
      // cancelled or fails.
      auth.forget();
      creds = std::make_shared<Credentials>(auth.login(client, cancel, on_progress, options.on_auth_url));
      result = run_sync(*factory(creds), games_dir, cancel, on_progress);
    }
    if (creds->refresh_token) {
      // The sync itself has already finished, so failing to store the token does not change its
      // result.
      try {
        auth.save(*creds);  // keeps an access token renewed during the run
      } catch (const Error&) {
      } catch (const fs::filesystem_error&) {
      }
    }
    return result;
  } catch (const SyncCancelled&) {
    return cancelled_result();
  } catch (const std::exception& error) {
    // A cancel can surface as some other error, such as a broken transfer, so the flag decides
    // what the user is told.
    if (cancel.load()) return cancelled_result();
    log_failure(error);
    return {"Sync failed: " + describe(error, auth.client_path()), false};
  }
}

// Takes the lock that sync_games holds for its whole run, because a running sync could save the
// token again after it was removed.
SyncResult sign_out(DriveAuth* auth_arg) {
  std::unique_lock lock(_busy, std::try_to_lock);
  if (!lock.owns_lock()) return {"Wait for the sync to finish (or cancel it) before signing out.", false};
  std::optional<DriveAuth> default_auth;
  if (auth_arg == nullptr) default_auth.emplace();
  const DriveAuth& auth = auth_arg != nullptr ? *auth_arg : *default_auth;
  try {
    auth.forget();
    return {"Signed out of Google Drive. The next sync will ask you to sign in.", true};
  } catch (const std::exception& error) {
    return {"Sign-out failed: " + describe(error, auth.client_path()), false};
  }
}

// Checks only that the file is there, not that its content is usable. The error_code overload
// makes an unreadable path count as not configured instead of throwing.
bool is_configured() {
  std::error_code ec;
  return fs::is_regular_file(credentials_file(), ec);
}

// Tells whether a token file exists; the token may still turn out expired or revoked at the next
// sync.
bool is_signed_in(const DriveAuth* auth) {
  std::error_code ec;
  return fs::exists(auth != nullptr ? auth->token_path : token_file(), ec);
}

}  // namespace skarvel::drive
