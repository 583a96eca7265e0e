#pragma once
// The editor's home screen: every game of the games library as a card,
// newest first, with a cover picture from the game's first POI. Ready games
// open on a click; games still syncing or without clips are shown dimmed and
// cannot be opened, because opening a game whose copy is running would seed
// POIs into a clips.json the phone's copy is about to provide.
//
// The page never writes into a game folder: covers live in the editor's own
// per-user cache (thumb_cache_dir), never in a game's .cache, whose presence
// means "opened".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QHash>
#include <QMetaType>
#include <QPixmap>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include "skarvel/library.h"

class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QModelIndex;
class QStandardItemModel;

Q_DECLARE_METATYPE(skarvel::GameRecord)

namespace skarvel::editor {

inline constexpr int CARD_W = 288;   // grid cell; the card is inset 8 px on each side
inline constexpr int CARD_H = 252;
inline constexpr int THUMB_H = 158;  // height of the card's picture
inline constexpr int ROLE_GAME = Qt::UserRole + 1;  // the GameRecord
inline constexpr int ROLE_THUMB = Qt::UserRole + 2; // the cover QPixmap, or nothing
inline constexpr int ROLE_POIS = Qt::UserRole + 3;  // clips with at least one POI (qint64)
inline constexpr int RESCAN_MS = 5000;   // background rescan while the page is shown
inline constexpr int DEBOUNCE_MS = 500;  // quiet time after a library folder change
inline constexpr int COVER_WIDTH = 480;  // pixels
inline constexpr int COVER_THREADS = 3;

// The frame a card shows: the first enabled clip (by "order") with a POI and
// an existing plain file name, at its earliest POI; else the first video file
// of the folder by name at 1.0 s; else nothing. Reads only.
std::optional<std::pair<std::string, double>> cover_frame(const std::filesystem::path& game);

// Clips of the game's clips.json with a non-empty "pois"; 0 when unreadable.
std::int64_t poi_count(const std::filesystem::path& game);

// <per-user cache>/game-cards: Qt's cache location for the application, or
// ~/.cache/skarvel-editor when Qt gives none.
std::filesystem::path thumb_cache_dir();

// Where the cover of `game_id` from `clip` (of `clip_bytes` bytes) at `t`
// seconds is kept in `cache_dir` (thumb_cache_dir): a changed clip or cover
// time gives a new file.
std::filesystem::path cover_cache_path(const std::filesystem::path& cache_dir,
                                       const std::string& game_id, const std::string& clip,
                                       std::int64_t clip_bytes, double t);

class LibraryPage : public QWidget {
  Q_OBJECT

 public:
  // Timer intervals; tests and benchmarks shorten them.
  struct Timing {
    int rescan_ms = RESCAN_MS;
    int debounce_ms = DEBOUNCE_MS;
  };

  // Builds the page, watches `library` (when it exists), starts the
  // background rescan and scans once.
  explicit LibraryPage(std::filesystem::path library, QWidget* parent = nullptr);
  explicit LibraryPage(const QString& library, QWidget* parent = nullptr);
  LibraryPage(std::filesystem::path library, Timing timing, QWidget* parent = nullptr);
  // Waits for running cover jobs (each a single ffmpeg frame grab).
  ~LibraryPage() override;

  // Scans the library again; the cards are rebuilt only when a game's id,
  // state, clip count, reel, POI count or title changed (or a game came or
  // went), so they keep their scroll position and hover otherwise. Starts
  // the cover jobs not started before.
  void rescan();

  const std::filesystem::path& library() const { return library_; }
  // Number of scans run so far (benchmarks prove the hidden page idles).
  int scans() const { return scans_; }
  // The context menu of the card of `game_id` (nullptr when there is none).
  std::unique_ptr<QMenu> card_menu(const QString& game_id);

 Q_SIGNALS:
  // The user asked to open a ready game.
  void open_game(const QString& id);
  // The user pressed "Sync from Drive".
  void sync_drive();
  // A cover pixmap was set on the cards of `id`.
  void cover_arrived(const QString& id);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Game {
    GameRecord record;
    std::int64_t pois = 0;
  };

  void fill();
  void on_cover(const QString& id, const QString& path);
  void on_clicked(const QModelIndex& index);
  void on_context_menu(const QPoint& pos);
  void on_folder_changed();
  void start_cover(const std::string& id);
  const Game* find_game(const QString& id) const;

  std::filesystem::path library_;
  std::filesystem::path cache_dir_;  // thumb_cache_dir, read once on this thread
  std::vector<Game> games_;
  QHash<QString, QPixmap> covers_;
  std::set<std::tuple<std::string, std::string, double>> started_;
  int scans_ = 0;
  bool pending_scan_ = false;  // a folder change arrived while hidden

  QThreadPool pool_;
  QFileSystemWatcher* watcher_ = nullptr;
  QTimer debounce_;
  QTimer rescan_timer_;
  QLineEdit* search_ = nullptr;
  QListView* grid_ = nullptr;
  QStandardItemModel* model_ = nullptr;
  QLabel* message_ = nullptr;
  QObject* reporter_ = nullptr;  // receives cover results from pool threads
};

}  // namespace skarvel::editor
