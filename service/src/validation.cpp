/*
 * Turns a JSON body into checked values, driven by a table of Field entries, or into a list of
 * problems. validate_body first streams the text through BodyBounds, then builds the document,
 * then passes the members named in the table to check. Problems gather in the same Validated as
 * the values, and a single one empties the values, so a caller gets a complete result or none. The
 * tables at the end define the accepted members for the different kinds of body.
 */
#include "validation.h"

#include <cmath>
#include <limits>

namespace skarvel {

namespace {

// `msg` and `type` are copied into the record, so a caller may pass the c_str() of a local string.
OrderedJson problem(OrderedJson loc, const char* msg, const char* type) {
  OrderedJson p = OrderedJson::object();
  p["loc"] = std::move(loc);
  p["msg"] = msg;
  p["type"] = type;
  return p;
}

bool is_finite_number(const OrderedJson& v) {
  return v.is_number() && (!v.is_number_float() || std::isfinite(v.get<double>()));
}

// Walks a body without building it, and stops at the first bound it
// passes: a list longer than MAX_LIST_MEMBERS, nesting deeper than
// MAX_BODY_DEPTH or more than MAX_BODY_VALUES values. Building such a body
// would cost many times its size.
class BodyBounds : public nlohmann::json_sax<OrderedJson> {
 public:
  // The parser reports each value as an event; a handler that returns false ends the parse and
  // makes sax_parse return false.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& name) override {
    // With one container open, this key belongs to the body itself. It is kept to name the member
    // in which a list turns out too long; deeper keys are not needed.
    if (open_.size() == 1) member_ = name;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    // Tells a syntax error from a passed bound, since sax_parse returns false for both.
    malformed = true;
    return false;
  }

  bool malformed = false;
  // Set when a bound was passed.
  OrderedJson problem;

 private:
  // One entry per container still open, innermost last; `members` is counted for lists only.
  struct Open {
    bool list;
    std::size_t members;
  };
  // Counts one value towards the body's total and, directly inside a list, towards that list.
  // Members of an object count towards the total alone.
  bool value() {
    if (++values_ > MAX_BODY_VALUES) return refuse(OrderedJson::array({"body"}), "body has too many values", "value_error.body.max_values");
    if (open_.empty() || !open_.back().list) return true;
    if (++open_.back().members <= MAX_LIST_MEMBERS) return true;
    OrderedJson loc = OrderedJson::array({"body"});
    // With two or more containers open the list lies under a body member, giving a loc such as
    // ["body", "order"]. With one open the list is the body itself and has no member name.
    if (open_.size() >= 2) loc.push_back(member_);
    // The number is written out in the message, so it must be changed together with
    // MAX_LIST_MEMBERS.
    return refuse(std::move(loc), "ensure this value has at most 10000 items", "value_error.list.max_items");
  }
  // The container is counted before it is pushed, so it is a member of its parent and not of
  // itself: "[[1],[2]]" makes five values, with two members in the outer list.
  bool open(bool list) {
    if (!value()) return false;
    if (open_.size() >= MAX_BODY_DEPTH) return refuse(OrderedJson::array({"body"}), "body is nested too deeply", "value_error.body.max_depth");
    open_.push_back({list, 0});
    return true;
  }
  bool close() {
    // The parser ends only containers it has started, so the stack is not empty here.
    open_.pop_back();
    return true;
  }
  // Returns false so that a handler can record the problem and stop the parse in one statement.
  bool refuse(OrderedJson loc, const char* msg, const char* type) {
    problem = OrderedJson::object();
    problem["loc"] = std::move(loc);
    problem["msg"] = msg;
    problem["type"] = type;
    return false;
  }

  std::vector<Open> open_;
  std::size_t values_ = 0;
  std::string member_;
};

// Counts the bytes that do not continue a character (continuation bytes have the form 10xxxxxx),
// so "é", two bytes long, counts once.
std::size_t utf8_chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Checks one value; adds problems under `loc`. Returns the value to pass on.
OrderedJson check(const OrderedJson& v, FieldType type, const OrderedJson& loc,
                  Validated& problems, const Field& field) {
  switch (type) {
    case FieldType::Number:
      // Whole numbers are accepted too and passed on as floating point.
      if (is_finite_number(v)) return v.get<double>();
      problems.add_problem(problem(loc, "value is not a valid float", "type_error.float"));
      return nullptr;
    case FieldType::Integer: {
      if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        // Must come before the signed value is trusted: an unsigned number above the signed 64-bit
        // range wraps, so 18446744073709551615 would read as -1 and pass the range test below.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
          break;
        }
        if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) return i;
      } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // A float with a whole value is accepted, so 3.0 is passed on as 3 and 3.5 is refused. The
        // range is tested before the cast, which is undefined for a double that does not fit.
        if (std::isfinite(d) && d == std::floor(d) && d >= std::numeric_limits<int>::min() &&
            d <= std::numeric_limits<int>::max()) {
          return static_cast<std::int64_t>(d);
        }
      }
      break;
    }
    case FieldType::Boolean:
      if (v.is_boolean()) return v;
      problems.add_problem(problem(loc, "value could not be parsed to a boolean", "type_error.bool"));
      return nullptr;
    case FieldType::Text:
      if (!v.is_string()) {
        problems.add_problem(problem(loc, "str type expected", "type_error.str"));
        return nullptr;
      }
      // A limit of 0 means no limit.
      if (field.max_chars > 0 && utf8_chars(v.get_ref<const std::string&>()) > field.max_chars) {
        const std::string msg = "ensure this value has at most " + std::to_string(field.max_chars) + " characters";
        problems.add_problem(problem(loc, msg.c_str(), "value_error.any_str.max_length"));
        return nullptr;
      }
      return v;
    case FieldType::NumberList:
    case FieldType::TextList: {
      if (!v.is_array()) {
        problems.add_problem(problem(loc, "value is not a valid list", "type_error.list"));
        return nullptr;
      }
      const FieldType item = type == FieldType::NumberList ? FieldType::Number : FieldType::Text;
      // An overlong list gives one problem and its items are not looked at. Here too 0 means no
      // limit.
      if (field.max_items > 0 && v.size() > field.max_items) {
        const std::string msg = "ensure this value has at most " + std::to_string(field.max_items) + " items";
        problems.add_problem(problem(loc, msg.c_str(), "value_error.list.max_items"));
        return nullptr;
      }
      OrderedJson out = OrderedJson::array();
      for (std::size_t i = 0; i < v.size(); ++i) {
        OrderedJson item_loc = loc;
        item_loc.push_back(i);
        // The dropped item would shift the ones after it, but the recorded problem empties the
        // values in the end. The loc keeps the item's index in the body, as in ["body", "pois",
        // 2].
        if (v[i].is_null()) {
          problems.add_problem(problem(item_loc, "none is not an allowed value", "type_error.none.not_allowed"));
          continue;
        }
        // The list's own Field is passed down, so max_chars limits each text in the list.
        out.push_back(check(v[i], item, item_loc, problems, field));
      }
      return out;
    }
  }
  // Reached only from the Integer case, by break; the other cases return.
  problems.add_problem(problem(loc, "value is not a valid integer", "type_error.integer"));
  return nullptr;
}

}  // namespace

// Counting goes on after the list is full, so problem_count may exceed the number of records in
// the answer while the answer stays small.
void Validated::add_problem(OrderedJson record) {
  ++problem_count;
  if (problems.size() < MAX_LISTED_PROBLEMS) problems.push_back(std::move(record));
}

OrderedJson problems_answer(const Validated& validated) {
  OrderedJson answer = OrderedJson::object();
  answer["detail"] = validated.problems;
  answer["problem_count"] = validated.problem_count;
  return answer;
}

Validated validate_body(const std::string& body, const std::vector<Field>& fields) {
  Validated result;
  const OrderedJson body_loc = OrderedJson::array({"body"});
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    result.add_problem(problem(body_loc, "field required", "value_error.missing"));
    return result;
  }
  BodyBounds bounds;
  // Malformed text falls through on purpose: the parse below fails on it as well and reports it as
  // invalid JSON.
  if (!OrderedJson::sax_parse(body, &bounds) && !bounds.malformed) {
    result.add_problem(std::move(bounds.problem));
    return result;
  }
  // The last argument turns exceptions off; a failed parse gives a discarded value instead.
  const OrderedJson doc = OrderedJson::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    result.add_problem(problem(body_loc, "body is not valid JSON", "value_error.jsondecode"));
    return result;
  }
  if (!doc.is_object()) {
    result.add_problem(problem(body_loc, "value is not a valid dict", "type_error.dict"));
    return result;
  }
  for (const Field& f : fields) {
    OrderedJson loc = body_loc;
    loc.push_back(f.name);
    const auto it = doc.find(f.name);
    // An absent optional member gets no entry, so the caller can tell "not sent" from a null that
    // was sent.
    if (it == doc.end()) {
      if (f.required) result.add_problem(problem(loc, "field required", "value_error.missing"));
      continue;
    }
    if (it->is_null()) {
      if (f.nullable && !f.required) {
        result.values[f.name] = nullptr;
      } else {
        result.add_problem(problem(loc, "none is not an allowed value", "type_error.none.not_allowed"));
      }
      continue;
    }
    // After a problem this is a null placeholder, or a list with gaps; checking goes on so that
    // one answer covers all fields.
    OrderedJson value = check(*it, f.type, loc, result, f);
    result.values[f.name] = std::move(value);
  }
  // Members in the body's order.
  OrderedJson ordered = OrderedJson::object();
  // Until here the values stand in the order of the field table. Body members that the table does
  // not name were never checked and are left out without a problem.
  for (const auto& [key, _] : doc.items()) {
    const auto it = result.values.find(key);
    if (it != result.values.end()) ordered[key] = *it;
  }
  result.values = std::move(ordered);
  if (!result.ok()) result.values = OrderedJson::object();
  return result;
}

namespace {
// Names for the third and fourth places of a Field entry. The fourth says whether null is allowed,
// hence false for NOT_NULL.
constexpr bool REQUIRED = true;
constexpr bool NOT_NULL = false;
}  // namespace

const std::vector<Field>& CLIP_PATCH_FIELDS() {
  // pois, clicks, order and enabled have no "unset" state in a clip record:
  // a null there would leave the record unusable, so it is refused.
  static const std::vector<Field> fields = {
      {"pois", FieldType::NumberList, false, NOT_NULL, 0, MAX_POIS},
      {"clicks", FieldType::NumberList, false, NOT_NULL},
      {"order", FieldType::Integer, false, NOT_NULL},
      {"enabled", FieldType::Boolean, false, NOT_NULL},
      {"label_override", FieldType::Text, false, true, MAX_LABEL_CHARS},
      {"x2", FieldType::Number},
      {"y2", FieldType::Number},
      {"x3", FieldType::Number},
      {"y3", FieldType::Number},
      {"slow_mo", FieldType::Boolean},
      {"show_label", FieldType::Boolean},
      {"audio_gain_db", FieldType::Number},
  };
  // The table is built on the first call and lives until the program ends, so the reference stays
  // valid.
  return fields;
}

// Entries with just a name and a type take Field's defaults for the rest.
const std::vector<Field>& DEFAULTS_PATCH_FIELDS() {
  static const std::vector<Field> fields = {
      {"x2", FieldType::Number},         {"y2", FieldType::Number},
      {"x3", FieldType::Number},         {"y3", FieldType::Number},
      {"slow_mo", FieldType::Boolean},   {"show_label", FieldType::Boolean},
      {"audio_gain_db", FieldType::Number},
      {"label_template", FieldType::Text, false, true, MAX_LABEL_CHARS},
      {"output_fps", FieldType::Integer},
      {"game_name", FieldType::Text, false, true, MAX_GAME_NAME_CHARS},
  };
  return fields;
}

const std::vector<Field>& REORDER_FIELDS() {
  // The character limit applies to each name in the list. The list has no limit of its own, so its
  // length is bounded by BodyBounds.
  static const std::vector<Field> fields = {{"order", FieldType::TextList, REQUIRED, NOT_NULL, MAX_FILE_NAME_CHARS}};
  return fields;
}

// Holds only settings that also occur in the clip table; a member such as "pois" sent here is
// ignored, not refused.
const std::vector<Field>& APPLY_TO_ALL_FIELDS() {
  static const std::vector<Field> fields = {
      {"x2", FieldType::Number},       {"y2", FieldType::Number},
      {"x3", FieldType::Number},       {"y3", FieldType::Number},
      {"slow_mo", FieldType::Boolean}, {"show_label", FieldType::Boolean},
      {"audio_gain_db", FieldType::Number},
  };
  return fields;
}

// Checks type and length only; whether the text names an existing game is not decided here.
const std::vector<Field>& OPEN_BODY_FIELDS() {
  static const std::vector<Field> fields = {{"game", FieldType::Text, REQUIRED, NOT_NULL, MAX_FILE_NAME_CHARS}};
  return fields;
}

}  // namespace skarvel
