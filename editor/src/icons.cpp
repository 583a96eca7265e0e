#include "icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QTransform>

#include <functional>

namespace skarvel::editor::icons {

namespace {

// Draws one icon's shapes on a painter set up for a SIZE x SIZE square with
// antialiasing, no pen and a solid brush of `color`.
using Shapes = std::function<void(QPainter&, const QColor&)>;

constexpr double TOP = 14.0;
constexpr double BOTTOM = 50.0;
constexpr double MIDDLE = 32.0;
constexpr double BAR_W = 6.0;

// The shared triangle spanning x0..x1, its base at x0 when pointing right and
// at x1 when pointing left.
QPolygonF triangle(double x0, double x1, bool right) {
  const double base = right ? x0 : x1;
  const double tip = right ? x1 : x0;
  return QPolygonF({QPointF(base, TOP), QPointF(base, BOTTOM), QPointF(tip, MIDDLE)});
}

void bar(QPainter& p, double x) { p.drawRect(QRectF(x, TOP, BAR_W, BOTTOM - TOP)); }

QPixmap draw(const Shapes& shapes, const QColor& color) {
  QPixmap pixmap(SIZE, SIZE);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  shapes(p, color);
  return pixmap;
}

QIcon make(const Shapes& shapes, const QColor& color) {
  QIcon icon;
  icon.addPixmap(draw(shapes, color), QIcon::Normal);
  icon.addPixmap(draw(shapes, theme::color(theme::MUTED)), QIcon::Disabled);
  return icon;
}

// The application icon in units of the 64-pixel square: the play triangle at
// four fifths, moved right so its centre of mass sits near the square's.
const QRectF APP_SQUARE(2, 2, 60, 60);
constexpr double APP_RADIUS = 14.0;
const QPolygonF APP_PLAY =
    QTransform().translate(34, 32).scale(0.8, 0.8).translate(-32, -32).map(triangle(18, 50, true));

}  // namespace

QIcon play(const QColor& color) {
  return make([](QPainter& p, const QColor&) { p.drawPolygon(triangle(18, 50, true)); }, color);
}

QIcon pause(const QColor& color) {
  return make(
      [](QPainter& p, const QColor&) {
        p.drawRoundedRect(QRectF(17, TOP, 11, BOTTOM - TOP), 2, 2);
        p.drawRoundedRect(QRectF(36, TOP, 11, BOTTOM - TOP), 2, 2);
      },
      color);
}

QIcon step_back(const QColor& color) {
  return make(
      [](QPainter& p, const QColor&) {
        p.drawPolygon(triangle(14, 42, false));
        bar(p, 44);
      },
      color);
}

QIcon step_forward(const QColor& color) {
  return make(
      [](QPainter& p, const QColor&) {
        bar(p, 14);
        p.drawPolygon(triangle(22, 50, true));
      },
      color);
}

QIcon prev_clip(const QColor& color) {
  return make(
      [](QPainter& p, const QColor&) {
        bar(p, 10);
        p.drawPolygon(triangle(16, 34, false));
        p.drawPolygon(triangle(34, 52, false));
      },
      color);
}

QIcon next_clip(const QColor& color) {
  return make(
      [](QPainter& p, const QColor&) {
        p.drawPolygon(triangle(12, 30, true));
        p.drawPolygon(triangle(30, 48, true));
        bar(p, 48);
      },
      color);
}

QIcon reload(const QColor& color) {
  return make(
      [](QPainter& p, const QColor& c) {
        // An open circle (Qt angles are sixteenths of a degree,
        // counter-clockwise from three o'clock) and its arrow head.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(c, 6, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(14, 14, 36, 36), 60 * 16, 280 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawPolygon(QPolygonF({QPointF(36, 6), QPointF(50, 16), QPointF(35, 24)}));
      },
      color);
}

QPixmap app_icon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / double(SIZE), size / double(SIZE));
  p.setPen(Qt::NoPen);
  p.setBrush(theme::color(theme::ACCENT));
  p.drawRoundedRect(APP_SQUARE, APP_RADIUS, APP_RADIUS);
  p.setBrush(theme::color(theme::ON_ACCENT));
  p.drawPolygon(APP_PLAY);
  return pixmap;
}

QByteArray app_icon_svg() {
  QString points;
  for (const QPointF& point : APP_PLAY) {
    points += QStringLiteral("%1,%2 ").arg(point.x()).arg(point.y());
  }
  const QString svg = QStringLiteral(
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
                          "viewBox=\"0 0 %1 %1\">\n"
                          "  <rect x=\"%2\" y=\"%3\" width=\"%4\" height=\"%5\" rx=\"%6\" fill=\"%7\"/>\n"
                          "  <polygon points=\"%8\" fill=\"%9\"/>\n"
                          "</svg>\n")
                          .arg(SIZE)
                          .arg(APP_SQUARE.x())
                          .arg(APP_SQUARE.y())
                          .arg(APP_SQUARE.width())
                          .arg(APP_SQUARE.height())
                          .arg(APP_RADIUS)
                          .arg(QString::fromLatin1(theme::ACCENT))
                          .arg(points.trimmed())
                          .arg(QString::fromLatin1(theme::ON_ACCENT));
  return svg.toUtf8();
}

}  // namespace skarvel::editor::icons
