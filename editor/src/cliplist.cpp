#include "cliplist.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <QRegularExpression>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>

#include <algorithm>
#include <exception>
#include <map>

#include "theme.h"

namespace skarvel::editor {

// Carries a finished thumbnail from a pool thread to the list. It lives on
// the list's thread, so the connection queues the call there.
class ThumbnailRelay : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  // The generation and time key travel with the result so that the list can recognize an outdated
  // one. An empty path means that no picture was made.
  void done(quint64 generation, const QString& filename, const QString& time_key,
            const QString& path);
};

namespace {

QString time_key(double t) { return QString::number(t, 'f', 2); }

// Going through UTF-16 keeps non-ASCII names intact whatever the narrow encoding is.
QString from_path(const std::filesystem::path& path) {
  return QString::fromStdU16String(path.u16string());
}

// The card of a row: the row rectangle inset 2 px left and right and 3 px
// top and bottom, ROW_H high.
QRect card_rect(const QRect& row) { return row.adjusted(2, 3, -2, -3); }

// Places the box near the bottom right corner of the card. Painting and hit testing both use this,
// so the visible box and the clickable area stay together.
QRect check_rect(const QRect& card) {
  return QRect(card.right() - ClipList::CHECK_W - 6,
               card.top() + card.height() - ClipList::CHECK_W - 10, ClipList::CHECK_W,
               ClipList::CHECK_W);
}

// Equals the picture area in paint(): card_rect takes 6 px off a row of ROW_H + 6, and paint() a
// further 12. If the two differ, rows are scaled again on every paint.
QSize thumb_size() { return QSize(ClipList::THUMB_W, ClipList::ROW_H - 12); }

// The include box, drawn plainly so that an empty box stands out on the
// dark row as clearly as a ticked one.
void draw_include_box(QPainter* painter, const QRect& box, bool on) {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QRectF inner = QRectF(box).adjusted(1.5, 1.5, -1.5, -1.5);
  if (on) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(theme::color(theme::ACCENT));
    painter->drawRoundedRect(inner, 4, 4);
    QPen tick(theme::color(theme::ON_ACCENT), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(tick);
    const QPointF o = inner.topLeft();
    const qreal w = inner.width();
    painter->drawPolyline(QPolygonF({o + QPointF(w * 0.24, w * 0.52), o + QPointF(w * 0.43, w * 0.71),
                                     o + QPointF(w * 0.77, w * 0.30)}));
  } else {
    painter->setPen(QPen(theme::color(theme::TEXT), 2));
    painter->setBrush(theme::color(theme::BG));
    painter->drawRoundedRect(inner, 4, 4);
  }
  painter->restore();
}

class ClipDelegate : public QStyledItemDelegate {
 public:
  explicit ClipDelegate(ClipList* list) : QStyledItemDelegate(list), list_(list) {}

  // The extra 6 px are the 3 px above and below that card_rect removes, which leaves the card
  // ROW_H high.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(list_->viewport()->width(), ClipList::ROW_H + 6);
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const QVariant data = index.data(ClipList::ROLE_CLIP);
    if (!data.canConvert<Clip>()) return;
    const Clip clip = data.value<Clip>();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    const QRect r = card_rect(option.rect);
    const int fh = QFontMetrics(list_->font()).height();
    const bool selected = option.state & QStyle::State_Selected;
    const bool hover = option.state & QStyle::State_MouseOver;

    painter->setPen(theme::color(selected ? theme::ACCENT : hover ? theme::BORDER : theme::PANEL));
    painter->setBrush(theme::color(selected ? theme::SELECTED : theme::PANEL));
    painter->drawRoundedRect(r, 6, 6);
    // A clip left out of the reel is dimmed; its include box stays clear.
    if (!clip.state.enabled) painter->setOpacity(0.45);

    const QRect thumb(QPoint(r.left() + 6, r.top() + 6), QSize(ClipList::THUMB_W, r.height() - 12));
    const QPixmap pixmap = index.data(ClipList::ROLE_THUMB).value<QPixmap>();
    if (!pixmap.isNull()) {
      // Cover the area, keep the aspect ratio, show the middle.
      const QSize device = thumb.size() * pixmap.devicePixelRatio();
      QPixmap scaled = pixmap;
      if (pixmap.size().scaled(device, Qt::KeepAspectRatioByExpanding) != pixmap.size()) {
        scaled = pixmap.scaled(device, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
      }
      const QRect source((scaled.width() - device.width()) / 2, (scaled.height() - device.height()) / 2,
                         device.width(), device.height());
      painter->drawPixmap(thumb, scaled, source);
    } else {
      painter->fillRect(thumb, theme::color(theme::BG));
    }

    const int text_left = thumb.right() + 1 + 10;
    const int text_width = r.right() - ClipList::CHECK_W - 14 - text_left;
    painter->setFont(list_->font());
    painter->setPen(theme::color(theme::TEXT));
    const QString name = QString::fromStdString(clip.filename);
    painter->drawText(QRect(text_left, r.top() + 8, text_width, fh),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      elide_clip_name(name, QFontMetrics(list_->font()), text_width));

    const int dot_y = r.top() + 12 + fh + fh / 2;
    painter->setPen(Qt::NoPen);
    painter->setBrush(theme::color(clip.state.pois.empty() ? theme::BORDER : theme::WARN));
    painter->drawEllipse(QRect(text_left, dot_y - 4, 8, 8));

    painter->setPen(theme::color(theme::MUTED));
    painter->drawText(QRect(text_left + 14, dot_y - fh / 2, text_width - 14, fh),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(list_->font()).elidedText(clip_details(clip), Qt::ElideRight, text_width - 14));
    painter->drawText(QRect(r.right() - ClipList::CHECK_W - 10, r.top() + 6, ClipList::CHECK_W + 4, fh),
                      Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("#%1").arg(index.row() + 1));

    painter->setOpacity(1.0);
    draw_include_box(painter, check_rect(r), clip.state.enabled);
    painter->restore();
  }

 private:
  ClipList* list_;
};

}  // namespace

QString elide_clip_name(const QString& name, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(name) <= width) return name;
  // The extension says nothing here; the end of the name (the rally's time
  // on a phone's clip) says most, so it goes last.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? name.left(dot) : name;
  if (metrics.horizontalAdvance(stem) <= width) return stem;
  const QString ellipsis = QStringLiteral("\u2026");
  // The last word of the name (after its last separator) is kept whole
  // while any of its start can give way.
  const qsizetype separator = stem.lastIndexOf(QRegularExpression(QStringLiteral("[ _.-]")));
  const qsizetype last_word = std::max<qsizetype>(stem.size() - separator - 1, 1);
  for (qsizetype head = std::min<qsizetype>(4, stem.size() / 3); head >= 0; --head) {
    for (qsizetype tail = stem.size() - head - 1; tail >= last_word; --tail) {
      const QString text = stem.left(head) + ellipsis + stem.right(tail);
      if (metrics.horizontalAdvance(text) <= width) return text;
    }
  }
  return metrics.elidedText(stem, Qt::ElideLeft, width);
}

// An unreadable clip shows only that word, since its POIs and duration say nothing. Otherwise two
// POIs and 12.34 s give "2 POIs · 12.3s".
QString clip_details(const Clip& clip) {
  if (!clip.error.empty()) return QStringLiteral("unreadable");
  const auto n = static_cast<qsizetype>(clip.state.pois.size());
  const QString pois = n == 0   ? QStringLiteral("no POI")
                       : n == 1 ? QStringLiteral("1 POI")
                                : QStringLiteral("%1 POIs").arg(n);
  return pois + QStringLiteral(" · ") + QString::number(clip.duration, 'f', 1) + QLatin1Char('s');
}

// Uses the first POI in stored order, or the middle without one: a 30 s clip with no POI gives
// 15.0.
double thumbnail_time(const Clip& clip) {
  return clip.state.pois.empty() ? clip.duration / 2.0 : clip.state.pois.front();
}

ClipList::ClipList(QWidget* parent)
    : QListWidget(parent),
      thumbnailer_([](const Session& session, const std::string& filename, double t) {
        return session.thumbnail(filename, t);
      }),
      relay_(new ThumbnailRelay(this)) {
  pool_.setMaxThreadCount(3);
  setItemDelegate(new ClipDelegate(this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setFocusPolicy(Qt::NoFocus);
  setMouseTracking(true);
  setDragDropMode(QAbstractItemView::InternalMove);
  setDefaultDropAction(Qt::MoveAction);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSpacing(0);
  // Lets the view measure a single row; this holds because sizeHint does not depend on the row.
  setUniformItemSizes(true);

  // Jobs emit from pool threads, while thumbnail_done changes items and creates pixmaps, which
  // must happen on the list's thread.
  connect(relay_, &ThumbnailRelay::done, this, &ClipList::thumbnail_done, Qt::QueuedConnection);
  connect(this, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // quiet_ is set while set_clips rebuilds the rows, so a refill does not look like a choice by
    // the user. The item is null when no row is current.
    if (quiet_ || item == nullptr) return;
    Q_EMIT selected(QString::fromStdString(item->data(ROLE_CLIP).value<Clip>().filename));
  });
}

ClipList::~ClipList() {
  // Jobs emit through relay_, so none may outlive it.
  pool_.clear();
  // clear() only drops jobs that have not started, so the running ones are waited for. The relay
  // is a child object, deleted after this body.
  pool_.waitForDone();
}

// Affects later requests only, since each job carries its own copy of the function.
void ClipList::set_thumbnailer(Thumbnailer thumbnailer) { thumbnailer_ = std::move(thumbnailer); }

// True means that the jobs have ended, not that the rows have their pictures: those results still
// wait in the event queue.
bool ClipList::wait_for_thumbnails(int msecs) { return pool_.waitForDone(msecs); }

void ClipList::set_clips(std::shared_ptr<Session> session, const std::vector<Clip>& clips,
                         const QString& current) {
  std::map<QString, QVariant> thumbs;
  // Another session may use the same file names, so the new generation voids results still on
  // their way and everything may be requested again. Within one session the finished pictures are
  // carried over by name, which avoids blank rows on a refresh.
  if (session != session_) {
    ++generation_;
    requested_.clear();
  } else {
    for (int row = 0; row < count(); ++row) {
      const QListWidgetItem* it = item(row);
      const QVariant thumb = it->data(ROLE_THUMB);
      if (thumb.isValid()) thumbs[QString::fromStdString(it->data(ROLE_CLIP).value<Clip>().filename)] = thumb;
    }
  }
  session_ = std::move(session);

  quiet_ = true;
  clear();
  for (const Clip& clip : clips) {
    const QString name = QString::fromStdString(clip.filename);
    auto* it = new QListWidgetItem;
    // Rows do not accept drops themselves, so a dragged row lands between others instead of
    // replacing one.
    it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    it->setData(ROLE_CLIP, QVariant::fromValue(clip));
    // The old picture stays until a new one arrives, even if the clip's first POI has moved.
    if (const auto found = thumbs.find(name); found != thumbs.end()) it->setData(ROLE_THUMB, found->second);
    addItem(it);
    request_thumbnail(clip);
    if (!current.isEmpty() && name == current) setCurrentItem(it);
  }
  quiet_ = false;
}

void ClipList::request_thumbnail(const Clip& clip) {
  if (!session_ || !clip.error.empty()) return;
  const double t = thumbnail_time(clip);
  const QString name = QString::fromStdString(clip.filename);
  const QString key = time_key(t);
  // One request per file and time: moving the first POI from 10 to 3 s gives the new key "3.00"
  // and a new job, while an unchanged clip stops here.
  if (!requested_.emplace(name, key).second) return;
  // The job captures copies and never touches the list. Its shared pointer keeps the session alive
  // even if the list switches to another one meanwhile.
  pool_.start([session = session_, make = thumbnailer_, relay = relay_, generation = generation_,
               filename = clip.filename, t, name, key] {
    QString path;
    // An exception leaving a pool thread would end the program. After a failure the path stays
    // empty and the key stays in requested_, so this picture is not tried again for the same
    // session.
    try {
      if (const auto made = make(*session, filename, t)) path = from_path(*made);
    } catch (const std::exception&) {
      // A failed thumbnail leaves the row as it is.
    }
    Q_EMIT relay->done(generation, name, key, path);
  });
}

void ClipList::thumbnail_done(std::uint64_t generation, const QString& filename,
                              const QString& key, const QString& path) {
  if (generation != generation_ || path.isEmpty()) return;
  std::vector<QListWidgetItem*> rows;
  for (int row = 0; row < count(); ++row) {
    QListWidgetItem* it = item(row);
    const Clip clip = it->data(ROLE_CLIP).value<Clip>();
    // Compares with the time the row wants now, because its POIs may have changed while the job
    // ran. Matching by name rather than by item also works after a refill has replaced the items.
    if (QString::fromStdString(clip.filename) == filename && time_key(thumbnail_time(clip)) == key) {
      rows.push_back(it);
    }
  }
  if (rows.empty()) {
    // Nobody shows this picture now: a later clip set may ask for it again
    // (the cached file makes that cheap).
    requested_.erase({filename, key});
    return;
  }
  QPixmap pixmap(path);
  if (pixmap.isNull()) return;
  // Scaled once here so that painting a row while scrolling does not scale.
  const qreal ratio = devicePixelRatioF();
  // Sized in device pixels, so a 100x50 area at ratio 2 is covered by at least 200x100. The ratio
  // is recorded on the pixmap, and paint() reads it back from there.
  pixmap = pixmap.scaled(thumb_size() * ratio, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  pixmap.setDevicePixelRatio(ratio);
  for (QListWidgetItem* it : rows) it->setData(ROLE_THUMB, pixmap);
}

// Replaces the data of the matching row in place, keeping order, selection and current picture; a
// new picture is requested only if its time has changed.
void ClipList::update_clip(const Clip& clip) {
  for (int row = 0; row < count(); ++row) {
    QListWidgetItem* it = item(row);
    if (it->data(ROLE_CLIP).value<Clip>().filename == clip.filename) {
      it->setData(ROLE_CLIP, QVariant::fromValue(clip));
    }
  }
  request_thumbnail(clip);
}

QStringList ClipList::filenames() const {
  QStringList names;
  names.reserve(count());
  for (int row = 0; row < count(); ++row) {
    names.append(QString::fromStdString(item(row)->data(ROLE_CLIP).value<Clip>().filename));
  }
  return names;
}

// An unknown name changes nothing. Otherwise a change of row emits selected, just as a click
// would.
void ClipList::select(const QString& filename) {
  const int row = static_cast<int>(filenames().indexOf(filename));
  if (row < 0) return;
  setCurrentRow(row);
  scrollToItem(item(row));
}

int ClipList::include_box_row(const QPoint& pos) const {
  QListWidgetItem* it = itemAt(pos);
  if (it == nullptr) return -1;
  const QRect hit = check_rect(card_rect(visualItemRect(it))).adjusted(-4, -4, 4, 4);
  return hit.contains(pos) ? row(it) : -1;
}

// The include box is a control of its own: pressing it neither selects the
// row (which would load the clip) nor starts a drag; the release on it flips it.
void ClipList::mousePressEvent(QMouseEvent* event) {
  box_pressed_ = event->button() == Qt::LeftButton ? include_box_row(event->position().toPoint()) : -1;
  if (box_pressed_ >= 0) {
    event->accept();
    return;
  }
  QListWidget::mousePressEvent(event);
}

void ClipList::mouseMoveEvent(QMouseEvent* event) {
  if (box_pressed_ >= 0) {
    event->accept();
    return;
  }
  QListWidget::mouseMoveEvent(event);
}

void ClipList::mouseReleaseEvent(QMouseEvent* event) {
  if (box_pressed_ >= 0) {
    const int pressed = box_pressed_;
    box_pressed_ = -1;
    event->accept();
    if (include_box_row(event->position().toPoint()) == pressed) toggle_enabled(pressed);
    return;
  }
  QListWidget::mouseReleaseEvent(event);
}

void ClipList::mouseDoubleClickEvent(QMouseEvent* event) {
  if (include_box_row(event->position().toPoint()) >= 0) {
    // The second click of a quick double click is a second flip.
    mousePressEvent(event);
    return;
  }
  QListWidget::mouseDoubleClickEvent(event);
}

// Item data is a copy, so the clip is changed and stored back before the signal goes out. A row
// out of range is ignored.
void ClipList::toggle_enabled(int row) {
  QListWidgetItem* it = item(row);
  if (it == nullptr) return;
  Clip clip = it->data(ROLE_CLIP).value<Clip>();
  clip.state.enabled = !clip.state.enabled;
  it->setData(ROLE_CLIP, QVariant::fromValue(clip));
  Q_EMIT enabled_changed(QString::fromStdString(clip.filename), clip.state.enabled);
}

// Rows only move within the list, where the view moves them itself: the
// dragged data names the rows' files, since a Clip has no stream form.
QMimeData* ClipList::mimeData(const QList<QListWidgetItem*>& items) const {
  QStringList names;
  for (const QListWidgetItem* it : items) names.append(QString::fromStdString(it->data(ROLE_CLIP).value<Clip>().filename));
  auto* data = new QMimeData;
  // Filed under the list's own first type so that the view recognizes the drag as its own.
  data->setData(mimeTypes().value(0), names.join(QLatin1Char('\n')).toUtf8());
  return data;
}

// Rows move by the view's internal move; the whole order is reported once
// per drop, and every position number is repainted.
void ClipList::dropEvent(QDropEvent* event) {
  // The order is compared across the base class's move, so dropping a row back in its place
  // reports nothing.
  const QStringList before = filenames();
  QListWidget::dropEvent(event);
  const QStringList after = filenames();
  if (after == before) return;
  viewport()->update();
  Q_EMIT reordered(after);
}

}  // namespace skarvel::editor

#include "cliplist.moc"
