#pragma once
// Edits leave the widgets as QVariantMap patches (keys as in clips.json;
// an invalid QVariant is null) and reach the engine's store as JSON.
#include <QVariantMap>

#include <nlohmann/json.hpp>

namespace skarvel::editor {

// Booleans, numbers, text, null and lists of them; any other value type is
// an internal fault (InternalError), never a silent drop.
nlohmann::json patch_to_json(const QVariantMap& patch);

}  // namespace skarvel::editor
