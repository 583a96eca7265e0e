#pragma once
// The video area: the media player's picture, letterboxed on black, with a
// short text badge over its top-left corner, and the picture held while a
// pause settles. A left press reports `clicked`
// (the window marks a tap there).
#include <QGraphicsView>
#include <QString>
#include <QTimer>

class QGraphicsPixmapItem;
class QGraphicsScene;
class QGraphicsRectItem;
class QGraphicsSimpleTextItem;
class QGraphicsVideoItem;
class QVideoFrame;

namespace skarvel::editor {

class VideoView : public QGraphicsView {
  Q_OBJECT

 public:
  // How long a flashed badge stays after the latest flash.
  static constexpr int BADGE_MS = 700;

  explicit VideoView(QWidget* parent = nullptr);

  // The item to set as the media player's video output; it keeps the
  // video's aspect ratio and follows the view's size.
  QGraphicsVideoItem* video_item() const { return video_; }

  // Shows `text` on the badge for BADGE_MS; a new flash replaces the text
  // and starts the time again.
  void flash(const QString& text);

  QString badge_text() const;
  bool badge_visible() const;

  // Shows `frame` over the video until released (an invalid frame): a
  // pause keeps showing the frame it was asked on while the player comes to
  // rest (it may present frames past it meanwhile) and is moved back there.
  void hold_picture(const QVideoFrame& frame);
  bool picture_held() const;

 Q_SIGNALS:
  void clicked();
  // The video item has just drawn the frame it was last given: that frame
  // is now on screen.
  void picture_painted();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QGraphicsScene* scene_;
  QGraphicsVideoItem* video_;
  QGraphicsPixmapItem* held_;
  QGraphicsRectItem* badge_;
  QGraphicsSimpleTextItem* badge_label_;
  QTimer badge_timer_;
};

}  // namespace skarvel::editor
