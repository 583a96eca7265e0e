/*
 * Draws a library card straight from the item's data roles, so nothing about a game is kept
 * between paints except scaled covers, which go to the application-wide QPixmapCache. Painting
 * runs from back to front: the card outline, the cover clipped to the card's corners, the badge
 * over the cover, then three lines of text stacked by a running y. The badge and count texts come
 * from free functions that need no painter. The state string decides both the look and the badge,
 * and "ready" is the one state that reacts to the mouse.
 */
#include "game_card_delegate.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>

#include "library_page.h"
#include "theme.h"

namespace skarvel::editor {

namespace {

// Taken off each side of the cell, so neighbouring cards sit 16 px apart without any spacing in
// the view.
constexpr int INSET = 8;
constexpr double DIM_OPACITY = 0.35;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The cover scaled smoothly to cover `size`, kept per pixmap and size so a
// hover repaint does not rescale it.
QPixmap covering(const QPixmap& cover, const QSize& size) {
  // cacheKey() changes with the pixmap's contents, so a replaced cover gets a new entry and never
  // shows the old scaling.
  const QString key = QStringLiteral("game-card:%1:%2x%3")
                          .arg(cover.cacheKey())
                          .arg(size.width())
                          .arg(size.height());
  QPixmap scaled;
  if (!QPixmapCache::find(key, &scaled)) {
    // One side fits exactly and the other may overshoot: a 1600x900 cover for a 200x150 area
    // becomes about 267x150. The caller crops the excess.
    scaled = cover.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QPixmapCache::insert(key, scaled);
  }
  return scaled;
}

// Leaves its own pen, brush and font on the painter, so the caller must set them again before
// drawing more.
void paint_badge(QPainter* p, const QFont& font, const QRect& picture, const QString& text,
                 const QColor& background, const QColor& foreground) {
  const QFontMetrics fm(font);
  const int w = fm.horizontalAdvance(text) + 14;
  const int h = fm.height() + 6;
  // Built from left() + width() because QRect::right() lies one pixel short of the real edge.
  const QRect badge(picture.left() + picture.width() - 8 - w, picture.top() + 8, w, h);
  p->setPen(Qt::NoPen);
  p->setBrush(background);
  p->drawRoundedRect(badge, 4, 4);
  p->setPen(foreground);
  p->setFont(font);
  p->drawText(badge, Qt::AlignCenter, text);
}

}  // namespace

// The order of the tests is the priority: an incomplete or empty game never shows "Reel built",
// even when `reel` is set.
QString card_badge(const QString& state, qint64 clips, qint64 expected_clips, bool reel) {
  if (state == QLatin1String("incomplete")) {
    // Zero stands for an unknown total; paint() passes 0 when the record has none.
    if (expected_clips != 0) return QStringLiteral("Syncing %1/%2").arg(clips).arg(expected_clips);
    return QStringLiteral("Syncing\u2026");
  }
  if (state == QLatin1String("empty")) return QStringLiteral("No clips");
  if (reel) return QStringLiteral("Reel built");
  return {};
}

QString card_counts(qint64 clips, qint64 pois) {
  QString text = QStringLiteral("%1 clip%2").arg(clips).arg(clips == 1 ? "" : "s");
  if (pois == 0) return text + QStringLiteral(" \u00b7 no POIs yet");
  return text + QStringLiteral(" \u00b7 %1 with POIs").arg(pois);
}

void GameCardDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const QVariant data = index.data(ROLE_GAME);
  if (!data.canConvert<GameRecord>()) return;
  const GameRecord game = data.value<GameRecord>();
  const qint64 pois = index.data(ROLE_POIS).toLongLong();
  const QPixmap cover = index.data(ROLE_THUMB).value<QPixmap>();
  const bool ready = game.state == "ready";
  // Only ready cards light up, matching the ones a click opens.
  const bool hover = ready && (option.state & QStyle::State_MouseOver);

  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setRenderHint(QPainter::SmoothPixmapTransform);
  const QRect r = option.rect.adjusted(INSET, INSET, -INSET, -INSET);

  // Card.
  p->setPen(QPen(theme::color(hover ? theme::ACCENT : theme::BORDER), 1));
  p->setBrush(theme::color(hover ? theme::PANEL_2 : theme::PANEL));
  p->drawRoundedRect(r, 8, 8);

  // Picture, clipped to the card's rounded shape.
  const QRect picture(r.left() + 1, r.top() + 1, r.width() - 2, THUMB_H);
  {
    // A nested save, so the clip path and the dimming end with the picture and do not reach the
    // badge and text.
    p->save();
    QPainterPath shape;
    shape.addRoundedRect(QRectF(r), 8, 8);
    p->setClipPath(shape);
    // Filled before the opacity drops, so a dimmed cover fades into this colour and not into the
    // card's panel colour.
    if (!ready || cover.isNull()) p->fillRect(picture, theme::color(theme::BG));
    if (!ready) p->setOpacity(DIM_OPACITY);
    if (!cover.isNull()) {
      const QPixmap scaled = covering(cover, picture.size());
      // Centres the crop: a 267 px wide scaling in a 200 px picture skips 33 px on the left.
      const int dx = (scaled.width() - picture.width()) / 2;
      const int dy = (scaled.height() - picture.height()) / 2;
      p->drawPixmap(picture.topLeft(), scaled, QRect(QPoint(dx, dy), picture.size()));
    }
    p->restore();
  }

  // Badge.
  const QString state = QString::fromStdString(game.state);
  const QString badge = card_badge(state, game.clips, game.expected_clips.value_or(0), game.reel);
  if (state == QLatin1String("incomplete")) {
    paint_badge(p, option.font, picture, badge, theme::color(theme::WARN), theme::color(theme::ON_WARN));
  } else if (state == QLatin1String("empty")) {
    paint_badge(p, option.font, picture, badge, theme::color(theme::BORDER), theme::color(theme::TEXT));
  } else if (!badge.isEmpty()) {
    paint_badge(p, option.font, picture, badge, theme::color(theme::ACCENT_2),
                theme::color(theme::ON_ACCENT_2));
  }

  // Text block.
  const int x = r.left() + 12;
  const int w = r.width() - 24;
  int y = picture.top() + picture.height() + 10;

  QFont title_font = option.font;
  // pointSizeF() is -1 for a font sized in pixels, so such a font has to grow by pixels instead.
  if (title_font.pointSizeF() > 0) {
    title_font.setPointSizeF(title_font.pointSizeF() + 1.5);
  } else {
    title_font.setPixelSize(title_font.pixelSize() + 2);
  }
  title_font.setBold(true);
  const QFontMetrics title_fm(title_font);
  p->setFont(title_font);
  p->setPen(theme::color(ready ? theme::TEXT : theme::MUTED));
  p->drawText(QRect(x, y, w, title_fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              title_fm.elidedText(qs(game.title), Qt::ElideRight, w));
  y += title_fm.height() + 4;

  const QFontMetrics fm(option.font);
  QStringList meta;
  // Empty parts are left out so that no separator stands alone.
  if (!game.when.empty()) meta << qs(game.when);
  if (!game.venue.empty()) meta << qs(game.venue);
  p->setFont(option.font);
  p->setPen(theme::color(theme::MUTED));
  p->drawText(QRect(x, y, w, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              fm.elidedText(meta.join(QStringLiteral(" \u00b7 ")), Qt::ElideRight, w));
  y += fm.height() + 2;
  p->drawText(QRect(x, y, w, fm.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
              card_counts(game.clips, pois));
  p->restore();
}

// The page sets the same size as its grid cell and on each item; keep the three in step.
QSize GameCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {CARD_W, CARD_H};
}

}  // namespace skarvel::editor
