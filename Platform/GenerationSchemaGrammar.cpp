#include "Platform/GenerationSchemaGrammar.h"

#include <fmt/format.h>

#include <vector>

namespace murmory::platform::schema_grammar {
namespace {

// The longest string value a guided answer may write, in characters: every answer can end, and one
// the model would run on with is cut at a length no title, task or name comes near.
constexpr int kMaximumStringCharacters = 256;

[[noreturn]] void refuse(const std::string& why) {
  throw SystemLanguageModelError(SystemLanguageModelErrorCode::unsupportedGuide, "The schema cannot guide generation: " + why + ".");
}

// A GBNF string literal holding `text` exactly.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class Writer {
 public:
  std::string write(const GenerationSchema& schema) {
    const std::string root = object(schema, 0);
    std::string out = "root ::= " + root + "\n";
    for (const auto& rule : rules_) out += rule + "\n";
    out += fmt::format("string ::= \"\\\"\" char{{0,{}}} \"\\\"\"\n", kMaximumStringCharacters);
    out += "char ::= [^\"\\\\\\x00-\\x1F\\x7F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" [0-9a-fA-F]{4})\n";
    return out;
  }

 private:
  // The rule name of an object of `schema`.
  std::string object(const GenerationSchema& schema, int depth) {
    if (depth >= kMaximumDepth) refuse("it nests too deeply");
    const std::string name = fmt::format("object{}", objects_++);
    const auto& properties = schema.properties;
    const std::size_t n = properties.size();
    if (n == 0) {
      rules_.push_back(name + " ::= \"{\" \"}\"");
      return name;
    }
    std::vector<std::string> pair(n);
    for (std::size_t i = 0; i < n; ++i) pair[i] = literal(nlohmann::json(properties[i].name).dump()) + " \":\" " + value(properties[i], depth);
    // rest-i: the properties from i on, after one already written (each one a comma first);
    // first-i: from i on with none written yet. Optional ones may be skipped in both.
    auto rest = [&](std::size_t i) { return i < n ? fmt::format(" {}-rest-{}", name, i) : std::string(); };
    for (std::size_t i = n; i-- > 0;) {
      const std::string item = "\",\" " + pair[i];
      rules_.push_back(fmt::format("{}-rest-{} ::= {}{}", name, i, properties[i].isOptional ? "(" + item + ")?" : item, rest(i + 1)));
    }
    bool allOptional = true;
    for (std::size_t i = n; i-- > 0;) {
      std::string body = pair[i] + rest(i + 1);
      if (properties[i].isOptional && i + 1 < n) body += fmt::format(" | {}-first-{}", name, i + 1);
      rules_.push_back(fmt::format("{}-first-{} ::= {}", name, i, body));
      allOptional = allOptional && properties[i].isOptional;
    }
    // With every property optional the object may be empty.
    rules_.push_back(fmt::format("{} ::= \"{{\" {} \"}}\"", name,
                                 allOptional ? "(" + name + "-first-0)?" : name + "-first-0"));
    return name;
  }

  std::string value(const GenerationSchema::Property& property, int depth) {
    if (property.kind == GenerationSchema::Property::Kind::string) return "string";
    const std::string item = property.elementSchema ? object(*property.elementSchema, depth + 1) : "string";
    if (property.maximumCount && *property.maximumCount < 0) refuse("an array has a negative maximum count");
    if (property.maximumCount && *property.maximumCount == 0) return "\"[\" \"]\"";
    std::string more = "(\",\" " + item + ")";
    more += property.maximumCount ? fmt::format("{{0,{}}}", *property.maximumCount - 1) : "*";
    return "\"[\" (" + item + " " + more + ")? \"]\"";
  }

  std::vector<std::string> rules_;
  int objects_ = 0;
};

nlohmann::json schemaDocument(const GenerationSchema& schema, int depth) {
  if (depth >= kMaximumDepth) refuse("it nests too deeply");
  nlohmann::json document = {{"type", "object"}, {"title", schema.typeName}};
  if (schema.description) document["description"] = *schema.description;
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& p : schema.properties) {
    nlohmann::json property;
    if (p.kind == GenerationSchema::Property::Kind::string) {
      property["type"] = "string";
    } else {
      property["type"] = "array";
      property["items"] = p.elementSchema ? schemaDocument(*p.elementSchema, depth + 1) : nlohmann::json{{"type", "string"}};
      if (p.maximumCount) property["maxItems"] = *p.maximumCount;
    }
    if (!p.description.empty()) property["description"] = p.description;
    properties[p.name] = std::move(property);
    if (!p.isOptional) required.push_back(p.name);
  }
  document["properties"] = std::move(properties);
  document["required"] = std::move(required);
  document["additionalProperties"] = false;
  return document;
}

bool conformsAt(const nlohmann::json& value, const GenerationSchema& schema, int depth) {
  if (depth >= kMaximumDepth || !value.is_object()) return false;
  std::size_t known = 0;
  for (const auto& p : schema.properties) {
    const auto it = value.find(p.name);
    if (it == value.end()) {
      if (!p.isOptional) return false;
      continue;
    }
    ++known;
    if (p.kind == GenerationSchema::Property::Kind::string) {
      if (!it->is_string()) return false;
      continue;
    }
    if (!it->is_array()) return false;
    if (p.maximumCount && it->size() > static_cast<std::size_t>(std::max(*p.maximumCount, 0))) return false;
    for (const auto& element : *it) {
      if (p.elementSchema ? !conformsAt(element, *p.elementSchema, depth + 1) : !element.is_string()) return false;
    }
  }
  return known == value.size();
}

}  // namespace

std::string gbnf(const GenerationSchema& schema) { return Writer().write(schema); }

std::string jsonSchema(const GenerationSchema& schema) { return schemaDocument(schema, 0).dump(); }

bool conforms(const nlohmann::json& value, const GenerationSchema& schema) { return conformsAt(value, schema, 0); }

}  // namespace murmory::platform::schema_grammar
