#pragma once
// The editor application of one game folder: the REST API the browser
// editor works against, the clip videos by byte ranges, trimmed downloads,
// thumbnails and the render jobs. Every edit goes through the game's
// sidecar store and every render through the engine's render jobs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "skarvel/platform/files.h"
#include "skarvel/project.h"
#include "skarvel/sidecar.h"

namespace skarvel {

class ProxyStore;

class EditorApp : public App {
 public:
  EditorApp(OpenProject project, std::shared_ptr<ProxyStore> proxies, std::filesystem::path static_dir);
  ~EditorApp() override;
  EditorApp(const EditorApp&) = delete;
  EditorApp& operator=(const EditorApp&) = delete;

  // Marks the requests that only send a file or read a record as quick,
  // and refuses another site's requests that would run ffmpeg.
  Screening screen(const Request& head, Response& res) override;
  void handle(const Request& req, Response& res) override;

  const OpenProject& project() const { return project_; }
  const std::filesystem::path& downloads_dir() const { return downloads_dir_; }
  // Stops making preview copies (a copy being written finishes). Render
  // jobs this application started run on.
  void stop_proxies();
  // Whether this process is writing a preview copy into the game's
  // preview folder (a stopped store finishes the copy it was writing).
  bool writing_previews() const;

 private:
  void add_routes();
  void list_clips(Response& res);
  // Undoes (or redoes) the game's newest edit and answers the new listing.
  void history_step(Response& res, bool undo);

  // A clip file as a listing saw it.
  struct FileStamp {
    bool exists = false;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // The last clip listing and what it was made from. It is answered again
  // while the store's clips and defaults and every clip file are unchanged,
  // so repeated listings probe nothing and start no thread. A listing with
  // a failed probe is never kept (the probe is tried again).
  struct ClipListing {
    std::vector<ClipState> clips;
    Defaults defaults;
    std::vector<FileStamp> files;
    std::string body;
    std::uint64_t edits = 0;  // edits_ before the inputs were read
  };
  // What a listing would be made from now (body empty).
  std::shared_ptr<ClipListing> listing_inputs() const;
  FileStamp stamp_of(const std::string& filename) const;
  // Answers the kept listing when no request changed the game since it was
  // made and no clip file changed, without taking the store's lock.
  bool answer_unchanged_listing(Response& res);
  // Answers the kept listing when it was made from `inputs`.
  bool answer_kept_listing(const ClipListing& inputs, Response& res);

  OpenProject project_;
  std::shared_ptr<ProxyStore> proxies_;
  std::filesystem::path static_dir_;
  std::filesystem::path downloads_dir_;
  OpenFolder game_folder_;  // the clips' stamps are looked up here
  Router router_;
  // Requests that may have changed the game (anything but GET and HEAD)
  // answered so far: every change of the store goes through one.
  std::atomic<std::uint64_t> edits_{0};
  std::mutex listing_mutex_;  // guards listing_, held only to copy it
  std::shared_ptr<const ClipListing> listing_;
};

// Opens the game folder (open_project; a missing folder throws its
// NotFoundError), empties .cache/downloads, and creates the game's proxy
// store (paused while any render runs), started with every source clip
// unless previews are switched off.
std::shared_ptr<EditorApp> create_app(const std::filesystem::path& project_dir,
                                      const std::filesystem::path& static_dir);

// Maps a requested file name to a source clip: the name joined to the
// (resolved) game folder, resolved again with links and ".." followed, must
// lie directly in the game folder and be a source clip. nullopt otherwise,
// so no request reaches a file outside the game, a hidden file or a
// non-clip.
std::optional<std::filesystem::path> _resolve_source(const std::filesystem::path& game_dir,
                                                     const std::string& filename);

// The Content-Disposition value of an attachment named `filename`.
std::string attachment_header(const std::string& filename);

}  // namespace skarvel
