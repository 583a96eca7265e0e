#pragma once
// The clips column: one painted row per clip of the open game, in reel
// order, with its thumbnail, POI count, length, position and include box.
// The list shows what the window hands it and reports user actions as
// signals; it keeps no editing state of its own.
#include <QFontMetrics>
#include <QListWidget>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session.h"

Q_DECLARE_METATYPE(skarvel::editor::Clip)

namespace skarvel::editor {

class ThumbnailRelay;

// The second line of a row: "2 POIs · 15.0s", "1 POI · 3.0s",
// "no POI · 0.5s", or "unreadable" for a clip that could not be probed.
QString clip_details(const Clip& clip);

// A file name cut to `width`: whole when it fits, else without its
// extension, else its first characters, "…" and as much of its end as fits
// (the end of a phone clip's name is the rally's time).
QString elide_clip_name(const QString& name, const QFontMetrics& metrics, int width);

// The time a clip's thumbnail shows: its first stored POI (in stored
// order), else half its length.
double thumbnail_time(const Clip& clip);

class ClipList : public QListWidget {
  Q_OBJECT

 public:
  static constexpr int ROW_H = 58;    // a row's card; the row is 6 px taller
  static constexpr int THUMB_W = 80;
  static constexpr int CHECK_W = 22;  // side of the include box
  static constexpr int ROLE_CLIP = Qt::UserRole + 1;   // the row's Clip
  static constexpr int ROLE_THUMB = Qt::UserRole + 2;  // its QPixmap, or nothing

  // Makes a thumbnail on a pool thread; by default the session's blocking
  // thumbnail maker. Must touch no widget.
  using Thumbnailer = std::function<std::optional<std::filesystem::path>(
      const Session& session, const std::string& filename, double t)>;

  explicit ClipList(QWidget* parent = nullptr);
  // Waits for the thumbnail jobs already running; queued ones are dropped.
  ~ClipList() override;

  // Replaces every row, in the given order, and makes the row of `current`
  // current without emitting `selected`. Thumbnails of rows kept by file
  // name are carried over, and each (file name, time) is asked for once.
  // A clip set from another session starts afresh: the same file name in
  // another game is another clip. The session is kept alive by the jobs
  // still making its thumbnails.
  void set_clips(std::shared_ptr<Session> session, const std::vector<Clip>& clips,
                 const QString& current = {});
  // Replaces the record of every row showing that file.
  void update_clip(const Clip& clip);
  QStringList filenames() const;
  // Makes the row of `filename` current (emitting `selected` when it was
  // not) and scrolls to it.
  void select(const QString& filename);
  // Flips the row's inclusion and emits `enabled_changed`.
  void toggle_enabled(int row);

  // Replaces the thumbnail maker (tests wrap the session's).
  void set_thumbnailer(Thumbnailer thumbnailer);
  // Waits until no thumbnail job runs; their results are then posted to
  // this thread's event queue. False on timeout. For tests and benchmarks.
  bool wait_for_thumbnails(int msecs);

 Q_SIGNALS:
  void selected(const QString& filename);
  void enabled_changed(const QString& filename, bool enabled);
  void reordered(const QStringList& filenames);

 protected:
  void dropEvent(QDropEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;

 private:
  // The row whose include box (with a 4 px margin) holds `pos`, else -1.
  int include_box_row(const QPoint& pos) const;
  void request_thumbnail(const Clip& clip);
  void thumbnail_done(std::uint64_t generation, const QString& filename, const QString& time_key,
                      const QString& path);

  std::shared_ptr<Session> session_;
  std::uint64_t generation_ = 0;  // bumped when the session changes
  Thumbnailer thumbnailer_;
  std::set<std::pair<QString, QString>> requested_;  // (file name, time with two decimals)
  bool quiet_ = false;                                // no `selected` while rebuilding
  int box_pressed_ = -1;                              // row whose include box is held
  ThumbnailRelay* relay_;
  QThreadPool pool_;
};

}  // namespace skarvel::editor
