#pragma once
// The editor's home screen: every game of the games library as a card,
// newest first, with a cover picture from the game's first POI. Ready games
// open on a click; games still syncing or without clips are shown dimmed and
// cannot be opened, because opening a game whose copy is running would seed
// POIs into a clips.json the phone's copy is about to provide.
//
// The page never writes into a game folder: covers (skarvel/game_cover.h)
// live in the editor's own per-user cache (thumb_cache_dir), never in a
// game's .cache, whose presence means "opened".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QHash>
#include <QMetaType>
#include <QPixmap>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include "desktop_open.h"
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
inline constexpr int COVER_THREADS = 3;

// Clips of the game's clips.json with a non-empty "pois"; 0 when unreadable.
std::int64_t poi_count(const std::filesystem::path& game);

// The editor's cover cache (see skarvel/game_cover.h): <Qt's cache location
// for the application>/game-cards, or ~/.cache/skarvel-editor/game-cards
// when Qt gives none.
std::filesystem::path thumb_cache_dir();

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
  // How "Play the reel" and "Show in folder" open things (tests replace it).
  void set_opener(Opener opener);
  // The header's status text: what did not open, else empty.
  QString status() const;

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
  QLabel* status_ = nullptr;
  Opener opener_;
  QObject* reporter_ = nullptr;  // receives cover results from pool threads
};

}  // namespace skarvel::editor
