#pragma once
// The library front door: a picker of every game in a games library with
// each game's cover, and one open game at a time whose editor application
// answers everything the front door does not.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "skarvel/game_cover.h"

namespace skarvel {

class EditorApp;

class LibraryApp : public App {
 public:
  // Game covers are kept in `cover_cache` (skarvel/game_cover.h), never in
  // the library.
  LibraryApp(std::filesystem::path root, std::filesystem::path static_dir,
             std::filesystem::path cover_cache = cover_cache_dir());
  ~LibraryApp() override;

  // Only static files are quick: the picker's page and state read files,
  // its list scans and its covers may run ffmpeg (refused to other sites);
  // the rest screens as the open game's application does.
  Screening screen(const Request& head, Response& res) override;
  void handle(const Request& req, Response& res) override;

  const std::filesystem::path& root() const { return root_; }
  // The open game's editor application, or null (tests).
  std::shared_ptr<EditorApp> open_app() const;

 private:
  // The open game's application and name; replaced as a whole on a switch.
  struct Current {
    std::shared_ptr<EditorApp> app;
    std::string game;
  };

  void open_game(const Request& req, Response& res);
  void send_cover(Response& res, const std::string& name);
  void forward(const Request& req, Response& res);

  std::filesystem::path root_;
  std::filesystem::path static_dir_;
  std::filesystem::path cover_cache_;
  Router router_;

  // Forwarding reads `current_` without taking `open_mutex_`: requests
  // already handed to an application finish on it, new ones reach the new
  // one.
  std::atomic<std::shared_ptr<const Current>> current_;
  // Serialises opening games (building an application probes every clip).
  std::mutex open_mutex_;
  // Applications replaced by a switch, kept (stopped) while a preview copy
  // they were writing when the game was left finishes; each switch lets go
  // of those that are done. Guarded by open_mutex_.
  std::vector<std::shared_ptr<EditorApp>> retired_;
};

// The front door of the games library at `root`. Throws NotFoundError
// "Library folder not found: <folder>" when the resolved folder is not an
// existing folder.
std::shared_ptr<LibraryApp> create_library_app(const std::filesystem::path& root,
                                               const std::filesystem::path& static_dir,
                                               const std::filesystem::path& cover_cache = cover_cache_dir());

// The first `count` characters (code points) of UTF-8 `text`.
std::string first_chars(const std::string& text, std::size_t count);

}  // namespace skarvel
