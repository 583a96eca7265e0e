/*
 * Converts an edit, a map from key to QVariant, into a JSON object, choosing the JSON type from
 * the type stored in each value. A type without a case throws, so no partial object is returned.
 */
#include "patch.h"

#include <QStringList>
#include <QVariantList>

#include "skarvel/errors.h"

namespace skarvel::editor {

namespace {

nlohmann::json value_to_json(const QVariant& value) {
  // Has to come first: an invalid QVariant, which the panel sends to drop an override, would
  // otherwise reach the default case and throw.
  if (!value.isValid() || value.isNull()) return nullptr;
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QString:
      return value.toString().toStdString();
    case QMetaType::QStringList: {
      nlohmann::json list = nlohmann::json::array();
      for (const QString& s : value.toStringList()) list.push_back(s.toStdString());
      return list;
    }
    case QMetaType::QVariantList: {
      nlohmann::json list = nlohmann::json::array();
      // Converts items recursively, so lists may nest and mix types.
      for (const QVariant& item : value.toList()) list.push_back(value_to_json(item));
      return list;
    }
    default:
      throw InternalError(std::string("Unsupported value in an edit: ") + value.typeName());
  }
}

}  // namespace

nlohmann::json patch_to_json(const QVariantMap& patch) {
  // Starting from object() makes an empty patch {} instead of null.
  nlohmann::json out = nlohmann::json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) out[it.key().toStdString()] = value_to_json(it.value());
  return out;
}

}  // namespace skarvel::editor
