#pragma once
// Paints one game card of the library grid from the item's ROLE_GAME record,
// ROLE_POIS count and ROLE_THUMB cover: the picture (dimmed for games that
// cannot be opened), the state badge, the title, date and venue, and counts.
#include <QStyledItemDelegate>

namespace skarvel::editor {

class GameCardDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The badge text of a game in `state` ("" for none): "Syncing 12/30",
// "Syncing…", "No clips" or "Reel built".
QString card_badge(const QString& state, qint64 clips, qint64 expected_clips, bool reel);

// "24 clips · 7 with POIs", "1 clip · no POIs yet".
QString card_counts(qint64 clips, qint64 pois);

}  // namespace skarvel::editor
