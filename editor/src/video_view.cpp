/*
 * Stacks three layers in one graphics scene: the video item at the bottom, a still picture above
 * it, and a text badge on top. Scene coordinates match viewport pixels, and each resize
 * re-establishes that and drops the still picture. The video item signals through the view
 * whenever it paints, while the badge hides itself by a single-shot timer.
 */
#include "video_view.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsVideoItem>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QVideoFrame>
#include <QVideoSink>

#include "theme.h"

namespace skarvel::editor {

namespace {

constexpr double BADGE_PAD_X = 12.0;
constexpr double BADGE_PAD_Y = 6.0;
constexpr double BADGE_OFFSET = 16.0;  // from the view's top-left corner
constexpr int BADGE_POINT_SIZE = 16;

// Reports each time it draws, so the frame on screen is known; frames
// reach the sink well before they are drawn when the window is busy.
class PaintReportingVideoItem : public QGraphicsVideoItem {
 public:
  explicit PaintReportingVideoItem(VideoView* view) : view_(view) {}

  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override {
    QGraphicsVideoItem::paint(painter, option, widget);
    // Emitted after the base call, so the drawing is done when listeners run. A repaint of an
    // unchanged frame emits it too.
    Q_EMIT view_->picture_painted();
  }

 private:
  VideoView* view_;
};

}  // namespace

// The label is created as a child of badge_, so badge_ must stay declared before badge_label_. As
// a child it moves, shows and hides with the badge and needs no addItem of its own.
VideoView::VideoView(QWidget* parent)
    : QGraphicsView(parent),
      scene_(new QGraphicsScene(this)),
      video_(new PaintReportingVideoItem(this)),
      held_(new QGraphicsPixmapItem),
      badge_(new QGraphicsRectItem),
      badge_label_(new QGraphicsSimpleTextItem(badge_)) {
  setScene(scene_);
  setBackgroundBrush(Qt::black);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setRenderHint(QPainter::SmoothPixmapTransform);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFocusPolicy(Qt::NoFocus);

  video_->setAspectRatioMode(Qt::KeepAspectRatio);
  scene_->addItem(video_);
  held_->setTransformationMode(Qt::SmoothTransformation);
  // Between the video at the default 0 and the badge at 1, so a held picture never covers the
  // badge.
  held_->setZValue(0.5);
  held_->hide();
  scene_->addItem(held_);

  badge_->setBrush(theme::color(theme::WARN));
  badge_->setPen(Qt::NoPen);
  badge_->setZValue(1);
  badge_->setPos(BADGE_OFFSET, BADGE_OFFSET);
  QFont badge_font = font();
  badge_font.setPointSize(BADGE_POINT_SIZE);
  badge_font.setBold(true);
  badge_label_->setFont(badge_font);
  badge_label_->setBrush(theme::color(theme::ON_WARN));
  badge_label_->setPos(BADGE_PAD_X, BADGE_PAD_Y);
  badge_->hide();
  scene_->addItem(badge_);

  badge_timer_.setSingleShot(true);
  badge_timer_.setInterval(BADGE_MS);
  // Never early: the badge stays its full time after the latest flash.
  badge_timer_.setTimerType(Qt::PreciseTimer);
  connect(&badge_timer_, &QTimer::timeout, this, [this] { badge_->hide(); });
}

void VideoView::flash(const QString& text) {
  badge_label_->setText(text);
  const QRectF bounds = badge_label_->boundingRect();
  badge_->setRect(0, 0, bounds.width() + 2 * BADGE_PAD_X, bounds.height() + 2 * BADGE_PAD_Y);
  badge_->show();
  // Starting a running timer restarts it: flashes at 0 and 500 ms hide the badge at 1200 ms.
  badge_timer_.start();
}

QString VideoView::badge_text() const { return badge_label_->text(); }

bool VideoView::badge_visible() const { return badge_->isVisible(); }

void VideoView::hold_picture(const QVideoFrame& frame) {
  // Cleared before the checks below, so an invalid or unconvertible frame leaves nothing held.
  held_->hide();
  held_->setPixmap(QPixmap());
  const QRectF shown = video_->boundingRect();
  if (!frame.isValid() || shown.isEmpty()) return;
  QVideoFrame copy = frame;  // toImage() is not const in every Qt 6 release
  const QImage image = copy.toImage();
  if (image.isNull()) return;
  held_->setPixmap(QPixmap::fromImage(image));
  // Drawn exactly where the video item draws the frame.
  held_->setPos(video_->mapToScene(shown.topLeft()));
  // Scales image pixels to the video's displayed size: a 1920x1080 image over a 960x540 area gets
  // 0.5 on both axes.
  held_->setTransform(QTransform::fromScale(shown.width() / image.width(), shown.height() / image.height()));
  held_->show();
}

bool VideoView::picture_held() const { return held_->isVisible(); }

void VideoView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  const QSize size = viewport()->size();
  scene_->setSceneRect(0, 0, size.width(), size.height());
  video_->setSize(size);
  // The held picture's position and scale were computed for the old size, so it is released.
  hold_picture(QVideoFrame());
}

void VideoView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) Q_EMIT clicked();
}

}  // namespace skarvel::editor
