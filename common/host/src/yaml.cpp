// YAML files as plain data: maps, lists and scalars, nothing built from tags.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <regex>
#include <stdexcept>

#include "kt/host/files.hpp"
#include "kt/host/utilities.hpp"

namespace kt {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string read_text(const std::filesystem::path& path) {
  try {
    return files::read_all(path);
  } catch (const std::system_error& error) {
    // A read failure is rethrown as std::runtime_error with the same text, the type that parse
    // failures below are also reported with.
    throw std::runtime_error(error.what());
  }
}

void replace_all(std::string& text, const std::string& key, const std::string& value) {
  // An empty key would match at every position, so it is skipped.
  if (key.empty()) return;
  // The search resumes after the inserted value, so a value containing the key is not expanded
  // again. For example, key "{x}" with value "a{x}" turns "{x}" into "a{x}" once.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

bool matches(const std::string& text, const std::regex& pattern) { return std::regex_match(text, pattern); }

std::optional<Json> parse_int(std::string text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.erase(0, 1);
  int base = 10;
  if (text.starts_with("0x")) base = 16;
  if (text.starts_with("0o")) base = 8;
  if (base != 10) text.erase(0, 2);
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Overflow of unsigned long long, or a stray character, gives nullopt, and resolve_plain then
  // tries the text as a float.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative) return Json(static_cast<std::uint64_t>(magnitude));
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1) return std::nullopt;
  // A negative magnitude may reach 2^63, so "-9223372036854775808" becomes the smallest int64
  // through unsigned wrap-around.
  return Json(static_cast<std::int64_t>(0 - magnitude));
}

// A plain (unquoted, untagged) scalar resolved by the YAML core schema.
Json resolve_plain(const std::string& text) {
  static const std::regex null_form("null|Null|NULL|~");
  static const std::regex true_form("true|True|TRUE");
  static const std::regex false_form("false|False|FALSE");
  static const std::regex int_form("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const std::regex float_form("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex inf_form("[-+]?\\.(inf|Inf|INF)");
  static const std::regex nan_form("\\.nan|\\.NaN|\\.NAN");
  if (text.empty() || matches(text, null_form)) return nullptr;
  if (matches(text, true_form)) return true;
  if (matches(text, false_form)) return false;
  // Integers are tried before floats because float_form also matches plain digits such as "12".
  if (matches(text, int_form)) {
    if (auto number = parse_int(text)) return *number;
    if (auto number = maybe_float(Json(text))) return *number;
  }
  if (matches(text, float_form)) return *maybe_float(Json(text));
  // The sign is kept and the rest replaced, so "-.Inf" becomes "-inf" for maybe_float.
  if (matches(text, inf_form)) return *maybe_float(Json(text.substr(0, text.size() - 4) + "inf"));
  if (matches(text, nan_form)) return *maybe_float(Json("nan"));
  return text;
}

Json scalar_with_tag(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // "!" marks a quoted or block scalar: always a text.
  if (tag == "!" || tag == std::string(kTagPrefix) + "str") return text;
  if (tag == "?" || tag.empty()) return resolve_plain(text);
  // kind is what follows the core prefix, such as "int" for tag:yaml.org,2002:int. For any other
  // tag it is the whole tag, which the check below refuses.
  const std::string_view kind = std::string_view(tag).substr(tag.starts_with(kTagPrefix) ? kTagPrefix.size() : 0);
  Json value = resolve_plain(text);
  // The plain resolution must agree with the tag. "!!float 3" passes as an integer and becomes 3.0
  // below, while "!!bool yes" resolves to a text and throws.
  const bool fits = (kind == "int" && value.is_number_integer()) ||
                    (kind == "float" && value.is_number()) || (kind == "bool" && value.is_boolean()) ||
                    (kind == "null" && value.is_null());
  // Any tag outside the core prefix, such as a local "!custom", throws. The line is reported
  // counting from one because node marks count from zero.
  if (!tag.starts_with(kTagPrefix) || !fits)
    throw std::runtime_error("Cannot build a value for the tag " + tag + " at line " +
                             std::to_string(node.Mark().line + 1));
  if (kind == "float") return value.get<double>();
  return value;
}

Json to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return nullptr;
    case YAML::NodeType::Scalar: return scalar_with_tag(node);
    case YAML::NodeType::Sequence: {
      Json array = Json::array();
      for (const auto& element : node) array.push_back(to_json(element));
      return array;
    }
    case YAML::NodeType::Map: {
      Json object = Json::object();
      // A repeated key keeps the value of its last occurrence, because each assignment overwrites
      // the one before.
      for (const auto& item : node) {
        const Json key = to_json(item.first);
        // JSON keys are texts: other scalar keys are written as their text.
        object[key.is_string() ? key.get<std::string>() : item.first.Scalar()] = to_json(item.second);
      }
      return object;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Json> read_yaml(const std::filesystem::path& path,
                              const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string text = read_text(path);
  // Replacements run in order on the raw text before parsing, each one on the result of those
  // before it.
  for (const auto& [key, value] : replacements) replace_all(text, key, value);
  YAML::Node document;
  try {
    document = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    throw std::runtime_error(path.string() + ": " + error.what());
  }
  Json value = to_json(document);
  // An empty document and a document that is only null both give nullopt.
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace kt
