#include "number_box.h"

#include <QRegularExpression>

#include <cmath>

namespace skarvel::editor {

namespace {

// The range as the user reads it: "0 to 5", "-20 to 10".
QString range_text(double minimum, double maximum) {
  return QString::number(minimum, 'g', 10) + QStringLiteral(" to ") + QString::number(maximum, 'g', 10);
}

int decimals_in(const QString& text) {
  const qsizetype point = text.indexOf(QRegularExpression(QStringLiteral("[.,]")));
  return point < 0 ? 0 : static_cast<int>(text.size() - point - 1);
}

}  // namespace

NumberBox::NumberBox(double minimum, double maximum, double step, int decimals, QWidget* parent)
    : QDoubleSpinBox(parent) {
  setDecimals(decimals);
  setRange(minimum, maximum);
  setSingleStep(step);
  setKeyboardTracking(false);
  setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
  // The wheel steps the box only once the user has clicked or tabbed into
  // it (see wheel_guard.h).
  setFocusPolicy(Qt::StrongFocus);
}

std::optional<double> NumberBox::parse(const QString& text) {
  static const QRegularExpression number(QStringLiteral(R"(^[+-]?(\d+([.,]\d*)?|[.,]\d+)$)"));
  const QString trimmed = text.trimmed();
  if (!number.match(trimmed).hasMatch()) return std::nullopt;
  QString plain = trimmed;
  plain.replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  const double value = plain.toDouble(&ok);  // always the C notation
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<QString> NumberBox::problem(const QString& text, double minimum, double maximum, int decimals) {
  const QString shown = text.trimmed();
  const QString range = range_text(minimum, maximum);
  if (shown.isEmpty()) return QStringLiteral("Enter a number from ") + range;
  const std::optional<double> value = parse(shown);
  if (!value) return QStringLiteral("\"%1\" is not a number (%2)").arg(shown, range);
  if (decimals_in(shown) > decimals) {
    return decimals == 0 ? QStringLiteral("\"%1\" is not a whole number (%2)").arg(shown, range)
                         : QStringLiteral("\"%1\": at most %2 decimals").arg(shown).arg(decimals);
  }
  // Compared at the box's precision, so the bounds themselves are in.
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::round(*value * scale) / scale;
  if (rounded < minimum - 1e-9 || rounded > maximum + 1e-9)
    return QStringLiteral("\"%1\" is out of range (%2)").arg(shown, range);
  return std::nullopt;
}

QString NumberBox::text_for(double value, int decimals) {
  if (value == 0.0) value = 0.0;  // no "-0"
  QString text = QString::number(value, 'f', std::max(decimals, 0));
  if (decimals <= 1) return text;
  while (text.endsWith(QLatin1Char('0')) && text.indexOf(QLatin1Char('.')) < text.size() - 2) text.chop(1);
  return text;
}

QValidator::State NumberBox::validate(QString& input, int&) const {
  // Anything may be typed; what cannot be stored is refused on commit.
  return problem(input, minimum(), maximum(), decimals()) ? QValidator::Intermediate : QValidator::Acceptable;
}

void NumberBox::fixup(QString& input) const {
  // Called when the text is committed and not acceptable; the box then
  // goes back to its stored value.
  if (const std::optional<QString> reason = problem(input, minimum(), maximum(), decimals())) {
    Q_EMIT const_cast<NumberBox*>(this)->refused(*reason);
  }
}

double NumberBox::valueFromText(const QString& text) const { return parse(text).value_or(value()); }

QString NumberBox::textFromValue(double value) const { return text_for(value, decimals()); }

}  // namespace skarvel::editor
