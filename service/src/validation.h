#pragma once
// Validation of JSON request bodies against their declared members. A body
// that is missing, not JSON, not an object, lacks a required member or has
// a member that cannot be read as its type is refused as a whole, with one
// problem record per fault (status 422).
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace skarvel {

using OrderedJson = nlohmann::ordered_json;

// Problems a 422 answer lists (the first ones); it also says how many
// there were.
inline constexpr std::size_t MAX_LISTED_PROBLEMS = 20;
// Members of any list in a body: far more than a game holds (its clips,
// a clip's POIs and taps).
inline constexpr std::size_t MAX_LIST_MEMBERS = 10000;
// Nesting and values of a whole body; a body beyond them is refused before
// it is built in memory.
inline constexpr std::size_t MAX_BODY_DEPTH = 32;
inline constexpr std::size_t MAX_BODY_VALUES = 100000;

enum class FieldType { Number, Integer, Boolean, Text, NumberList, TextList };

// Lengths of texts in bodies, in characters: what a label or a template
// needs is far below them, and each edit is kept in the undo history.
inline constexpr std::size_t MAX_LABEL_CHARS = 200;
inline constexpr std::size_t MAX_GAME_NAME_CHARS = 100;
inline constexpr std::size_t MAX_FILE_NAME_CHARS = 255;
// POIs one clip may hold: each is a slowed replay of the scene.
inline constexpr std::size_t MAX_POIS = 100;

struct Field {
  const char* name;
  FieldType type;
  bool required = false;
  // Whether null is a value of the member (passed on as null); otherwise a
  // null is refused like a value of the wrong type.
  bool nullable = true;
  // The most characters of a text, or of each text of a list (0: no limit
  // of its own).
  std::size_t max_chars = 0;
  // The most members of a list (0: MAX_LIST_MEMBERS).
  std::size_t max_items = 0;
};

struct Validated {
  // The listed members present in the body, in the body's order, with null
  // kept where it is allowed. Unlisted members are dropped.
  OrderedJson values = OrderedJson::object();
  // The first MAX_LISTED_PROBLEMS problem records {"loc": ["body",
  // member...], "msg", "type"}, and how many there were; none when the
  // body is valid.
  OrderedJson problems = OrderedJson::array();
  std::size_t problem_count = 0;
  bool ok() const { return problem_count == 0; }
  void add_problem(OrderedJson problem);
};

Validated validate_body(const std::string& body, const std::vector<Field>& fields);

// The 422 answer of an invalid body: `detail` (the listed problems) and
// `problem_count`.
OrderedJson problems_answer(const Validated& validated);

// The request bodies of the editor API.
const std::vector<Field>& CLIP_PATCH_FIELDS();
const std::vector<Field>& DEFAULTS_PATCH_FIELDS();
const std::vector<Field>& REORDER_FIELDS();
const std::vector<Field>& APPLY_TO_ALL_FIELDS();
const std::vector<Field>& OPEN_BODY_FIELDS();

}  // namespace skarvel
