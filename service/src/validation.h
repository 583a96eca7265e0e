#pragma once
// Validation of JSON request bodies against their declared members. A body
// that is missing, not JSON, not an object, lacks a required member or has
// a member that cannot be read as its type is refused as a whole, with one
// problem record per fault (status 422).
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace skarvel {

using OrderedJson = nlohmann::ordered_json;

enum class FieldType { Number, Integer, Boolean, Text, NumberList, TextList };

struct Field {
  const char* name;
  FieldType type;
  bool required = false;
  // Whether null is a value of the member (passed on as null); otherwise a
  // null is refused like a value of the wrong type.
  bool nullable = true;
};

struct Validated {
  // The listed members present in the body, in the body's order, with null
  // kept where it is allowed. Unlisted members are dropped.
  OrderedJson values = OrderedJson::object();
  // Problem records {"loc": ["body", member...], "msg", "type"}; empty when
  // the body is valid.
  OrderedJson problems = OrderedJson::array();
  bool ok() const { return problems.empty(); }
};

Validated validate_body(const std::string& body, const std::vector<Field>& fields);

// The request bodies of the editor API.
const std::vector<Field>& CLIP_PATCH_FIELDS();
const std::vector<Field>& DEFAULTS_PATCH_FIELDS();
const std::vector<Field>& REORDER_FIELDS();
const std::vector<Field>& APPLY_TO_ALL_FIELDS();
const std::vector<Field>& OPEN_BODY_FIELDS();

}  // namespace skarvel
