#include "timeline.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

#include "session.h"
#include "theme.h"

namespace skarvel::editor {

namespace {

constexpr double TRACK_LEFT = 8.0;
constexpr double TRACK_MARGIN = 16.0;    // left plus right
constexpr double POSITION_EPSILON_S = 0.0001;
constexpr double SCALE_MIN_POINT_SIZE = 7.0;
constexpr double FLAG_W = 16.0;

}  // namespace

Timeline::Timeline(QWidget* parent) : QWidget(parent) {
  // 16 + 30 + 14 + 6 gives 66 px. The vertical policy is Fixed and sizeHint returns this same
  // height, so a layout keeps the ruler at it.
  setMinimumHeight(FLAG_H + TRACK_H + TICK_H + 6);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

QSize Timeline::sizeHint() const { return QSize(QWidget::sizeHint().width(), minimumHeight()); }

void Timeline::set_clip(double duration, const MergedClip& merged,
                        const std::vector<double>& clicks) {
  // The argument order matters: std::max returns its first argument when the comparison is false,
  // as it is with NaN. With the two swapped, NaN would be stored.
  duration_ = std::max(0.0, duration);  // NaN becomes 0 as well
  merged_ = merged;
  clicks_ = clicks;
  update();
}

void Timeline::set_position(double seconds) {
  // Written as a negation so that a NaN time, for which the comparison is false, also returns here
  // and never becomes the position.
  if (!(std::abs(seconds - position_) > POSITION_EPSILON_S)) return;
  position_ = seconds;
  update();
}

QRectF Timeline::track_rect() const {
  // At least 1 px wide, so time_of never divides by zero in a very narrow widget.
  return QRectF(TRACK_LEFT, FLAG_H + 2, std::max(1.0, width() - TRACK_MARGIN), TRACK_H);
}

// In a widget 216 px wide the track starts at 8 and is 200 px wide, so 5 s of a 20 s clip lies at
// 8 + 5 / 20 * 200 = 58. time_of turns 58 back into 5 s.
double Timeline::x_of(double t) const {
  const QRectF track = track_rect();
  if (duration_ <= 0) return track.left();
  return track.left() + t / duration_ * track.width();
}

double Timeline::time_of(double x) const {
  if (duration_ <= 0) return 0.0;
  const QRectF track = track_rect();
  return std::clamp((x - track.left()) / track.width() * duration_, 0.0, duration_);
}

// Sorts a copy, so the merged clip keeps its POIs in their stored order.
std::vector<double> Timeline::sorted_pois() const {
  std::vector<double> pois = merged_.pois;
  std::sort(pois.begin(), pois.end());
  return pois;
}

std::optional<double> Timeline::poi_at(double x) const {
  // The earliest POI within reach wins, not the nearest: overlapping flags
  // resolve the same way every time.
  for (double poi : sorted_pois()) {
    // With flags at 50 and 60 px, a press at 57 gives the one at 50: it is 7 px away and comes
    // first, although the other is nearer.
    if (std::abs(x_of(poi) - x) <= FLAG_HIT_PX) return poi;
  }
  return std::nullopt;
}

void Timeline::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = track_rect();

  p.setPen(Qt::NoPen);
  p.setBrush(theme::color(theme::PANEL_2));
  p.drawRoundedRect(track, 4, 4);
  if (duration_ <= 0) return;

  std::vector<double> pois = sorted_pois();
  if (held_poi_ && moved_to_) {
    // The held flag is drawn where it is dragged, the windows with it.
    const auto it = std::find(pois.begin(), pois.end(), *held_poi_);
    if (it != pois.end()) *it = *moved_to_;
    std::sort(pois.begin(), pois.end());
  }
  if (!pois.empty()) {
    MergedClip shown = merged_;
    shown.pois = pois;
    const Span trim = trim_window(shown, duration_);
    p.setBrush(theme::TRIM());
    p.drawRect(QRectF(QPointF(x_of(trim.first), track.top()),
                      QPointF(x_of(trim.second), track.bottom())));
    p.setBrush(theme::SLOW());
    const double band_top = track.top() + 0.3 * track.height();
    const double band_h = 0.4 * track.height();
    for (const Span& slow : slow_windows(shown, duration_)) {
      p.drawRect(QRectF(x_of(slow.first), band_top, x_of(slow.second) - x_of(slow.first), band_h));
    }
  }
  p.setBrush(Qt::NoBrush);

  p.setPen(QPen(theme::color(theme::ACCENT_2), 2));
  for (double tap : clicks_) {
    p.drawLine(QPointF(x_of(tap), track.bottom() - 9), QPointF(x_of(tap), track.bottom()));
  }

  // Seconds scale.
  QFont small = font();
  small.setPointSizeF(std::max(SCALE_MIN_POINT_SIZE, small.pointSizeF() - 2));
  p.setFont(small);
  const QFontMetricsF metrics(small);
  p.setPen(QPen(theme::color(theme::MUTED), 1));
  const int label_step = duration_ <= 60.0 ? 5 : 10;
  const int last_second = static_cast<int>(std::floor(duration_));
  struct Label {
    double left;
    double width;
    QString text;
  };
  std::vector<Label> labels;
  for (int s = 0; s <= last_second; ++s) {
    const double x = x_of(s);
    const bool major = s % label_step == 0;
    p.drawLine(QPointF(x, track.bottom() + 1), QPointF(x, track.bottom() + (major ? 6 : 3)));
    if (!major) continue;
    const QString text = QString::number(s) + QLatin1Char('s');
    const double label_w = metrics.horizontalAdvance(text);
    double left = x + 2;
    if (left + label_w > width()) {
      // A label that would run past the right edge ends at its tick instead,
      // so the last labelled second stays readable; the label before it
      // gives way when the two would overlap.
      left = x - 2 - label_w;
      if (!labels.empty() && labels.back().left + labels.back().width + 2 > left) labels.pop_back();
    }
    labels.push_back({left, label_w, text});
  }
  for (const Label& label : labels) {
    p.drawText(QPointF(label.left, track.bottom() + TICK_H), label.text);
  }

  // POI flags, numbered from 1 in time order, over the windows and taps.
  for (std::size_t i = 0; i < pois.size(); ++i) {
    const double x = x_of(pois[i]);
    p.setPen(QPen(theme::color(theme::WARN), 2));
    p.drawLine(QPointF(x, track.top() - 2), QPointF(x, track.bottom()));
    const QRectF flag(x - FLAG_W / 2, 0, FLAG_W, FLAG_H - 2);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color(theme::WARN));
    p.drawRoundedRect(flag, 3, 3);
    p.setBrush(Qt::NoBrush);
    p.setPen(theme::color(theme::ON_WARN));
    p.drawText(flag, Qt::AlignCenter, QString::number(i + 1));
  }

  p.setPen(QPen(QColor(Qt::white), 2));
  const double head = x_of(position_);
  p.drawLine(QPointF(head, track.top() - 4), QPointF(head, track.bottom() + 4));
}

void Timeline::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || duration_ <= 0) {
    QWidget::mousePressEvent(event);
    return;
  }
  const double x = event->position().x();
  const std::optional<double> poi = poi_at(x);
  dragging_ = true;
  // Only a flag's head, above the track, is a handle: near a POI on the
  // track a drag still scrubs.
  held_poi_ = poi && event->position().y() < FLAG_H ? poi : std::nullopt;
  moved_to_.reset();
  press_x_ = x;
  Q_EMIT scrubbing(true);
  Q_EMIT seek(poi ? *poi : time_of(x));
}

void Timeline::mouseMoveEvent(QMouseEvent* event) {
  // A drag follows the pointer and never snaps to POIs, even one that began
  // on a flag; a held flag moves with it once it left its place.
  if (!dragging_) return;
  const double x = event->position().x();
  if (held_poi_ && !moved_to_ && std::abs(x - press_x_) < QApplication::startDragDistance()) return;
  if (held_poi_) {
    moved_to_ = time_of(x);
    update();
  }
  Q_EMIT seek(time_of(x));
}

void Timeline::mouseReleaseEvent(QMouseEvent*) {
  if (!dragging_) return;
  dragging_ = false;
  const std::optional<double> from = held_poi_;
  const std::optional<double> to = moved_to_;
  held_poi_.reset();
  moved_to_.reset();
  Q_EMIT scrubbing(false);
  if (from && to) {
    update();
    Q_EMIT poi_moved(*from, *to);
  }
}

}  // namespace skarvel::editor
