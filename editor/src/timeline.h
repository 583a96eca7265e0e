#pragma once
// The ruler under the video: the selected clip's trim window, slow-motion
// windows, numbered POI flags, tap marks, a seconds scale and the playhead.
// Pressing or dragging scrubs; a press on or near a flag jumps exactly to
// that POI, and dragging a flag by its head moves that POI (reported once,
// on release). It shows what the window last handed it and holds no
// editing state of its own.
#include <QSize>
#include <QWidget>

#include <optional>
#include <vector>

#include "skarvel/sidecar.h"

namespace skarvel::editor {

class Timeline : public QWidget {
  Q_OBJECT

 public:
  static constexpr int TRACK_H = 30;     // height of the track
  static constexpr int FLAG_H = 16;      // band above the track holding the flags
  static constexpr int TICK_H = 14;      // band below the track holding the scale
  static constexpr int FLAG_HIT_PX = 8;  // a press this close to a flag hits it

  explicit Timeline(QWidget* parent = nullptr);

  // Shows a clip: its duration (negative counts as 0), its merged view
  // (POIs and window parameters) and its tap marks. Kept until the next call.
  void set_clip(double duration, const MergedClip& merged, const std::vector<double>& clicks);
  // Moves the playhead; moves of 0.0001 s or less are not repainted.
  void set_position(double seconds);

  double duration() const { return duration_; }
  double position() const { return position_; }

  QSize sizeHint() const override;

 Q_SIGNALS:
  // The user asks to show this time.
  void seek(double seconds);
  // True when a press starts a scrub, false when its release ends it.
  void scrubbing(bool down);
  // A flag was dragged from the POI at `from` and dropped at `to`.
  void poi_moved(double from, double to);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QRectF track_rect() const;
  // Not clamped: a time past the clip's end lies right of the track.
  double x_of(double t) const;
  // Clamped to 0..duration.
  double time_of(double x) const;
  std::vector<double> sorted_pois() const;
  // The earliest POI whose flag lies within FLAG_HIT_PX of x, if any.
  std::optional<double> poi_at(double x) const;

  double duration_ = 0.0;
  double position_ = 0.0;
  MergedClip merged_;
  std::vector<double> clicks_;
  bool dragging_ = false;
  std::optional<double> held_poi_;  // the POI whose flag is held
  std::optional<double> moved_to_;  // where it is dragged, once it moved
  double press_x_ = 0.0;
};

}  // namespace skarvel::editor
