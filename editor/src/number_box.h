#pragma once
// Number entry that means the same in every locale: "." and "," are both
// the decimal point (never a thousands separator), and whatever the user
// types stays in the box until it is committed with Enter or by leaving the
// field. Text that is not a number in range is then refused: the box goes
// back to its stored value and `refused` says why, so nothing is dropped or
// changed silently.
#include <QDoubleSpinBox>
#include <QString>

#include <optional>

namespace skarvel::editor {

class NumberBox : public QDoubleSpinBox {
  Q_OBJECT

 public:
  // `decimals` 0 makes a whole-number box.
  NumberBox(double minimum, double maximum, double step, int decimals, QWidget* parent = nullptr);

  // The number `text` stands for, with either decimal point, or nothing.
  static std::optional<double> parse(const QString& text);
  // Why `text` cannot be stored in a box of this range and precision, or
  // nothing when it can.
  static std::optional<QString> problem(const QString& text, double minimum, double maximum, int decimals);
  // `value` as the box shows it: always with "." and without trailing
  // zeros (a double box keeps one decimal: "1.0").
  static QString text_for(double value, int decimals);

  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  double valueFromText(const QString& text) const override;
  QString textFromValue(double value) const override;

 Q_SIGNALS:
  // Typed text was refused; the box shows its stored value again.
  void refused(const QString& reason);
};

}  // namespace skarvel::editor
