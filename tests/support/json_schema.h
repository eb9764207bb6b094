// Checks a JSON value against the part of JSON Schema the tool's schemas use:
// type, const, enum, required, properties, items, oneOf, minimum, maximum and
// local "$ref"s ("#/definitions/NAME"). Says where the value strays, or
// nothing when it fits.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kez::test {

// Walks a schema and a value together, recursing into properties, array items and alternatives,
// and returns the first mismatch as text or nullopt when the value fits. The public Check starts
// the private one at the root; each level extends the path that prefixes the message. The schema
// is held whole for the object's life because a reference at any depth is looked up from its root.
// Keywords outside the handled set are ignored, not reported.
class JsonSchema {
 public:
  explicit JsonSchema(nlohmann::json schema) : root_(std::move(schema)) {}

  // The path starts as "$" and grows on the way down, so a bad second element of "ports" is
  // reported at "$.ports[1]".
  std::optional<std::string> Check(const nlohmann::json& value) const {
    return Check(root_, value, "$");
  }

 private:
  static bool HasType(const nlohmann::json& value, const std::string& type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    // Goes by how the number is stored: 3 fits, while 3.0 is parsed as a float and does not.
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    // An unknown type name fits no value, so a misspelt type in a schema shows up as a mismatch.
    return false;
  }

  std::optional<std::string> Check(const nlohmann::json& schema, const nlohmann::json& value,
                                   const std::string& where) const {
    // A reference replaces the schema that holds it: keywords beside "$ref" are not looked at.
    if (schema.contains("$ref")) {
      const std::string ref = schema["$ref"];
      const std::string prefix = "#/definitions/";
      if (ref.rfind(prefix, 0) != 0) return where + ": unsupported $ref " + ref;
      // "#/definitions/port" leaves "port". The path stays as it is, since the value has not
      // changed.
      return Check(root_["definitions"][ref.substr(prefix.size())], value, where);
    }
    if (schema.contains("type")) {
      bool fits = false;
      if (schema["type"].is_array()) {
        // With a list of types, one match is enough.
        for (const auto& t : schema["type"]) fits |= HasType(value, t.get<std::string>());
      } else {
        fits = HasType(value, schema["type"].get<std::string>());
      }
      if (!fits) return where + ": " + value.dump() + " is not of type " + schema["type"].dump();
    }
    if (schema.contains("const") && value != schema["const"]) {
      return where + ": " + value.dump() + " is not " + schema["const"].dump();
    }
    if (schema.contains("enum")) {
      bool listed = false;
      for (const auto& v : schema["enum"]) listed |= v == value;
      if (!listed) return where + ": " + value.dump() + " is none of " + schema["enum"].dump();
    }
    // Both bounds are inclusive, and a value that is not a number passes them; only "type" can
    // refuse it.
    if (value.is_number()) {
      if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>()) {
        return where + ": " + value.dump() + " is below " + schema["minimum"].dump();
      }
      if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>()) {
        return where + ": " + value.dump() + " is above " + schema["maximum"].dump();
      }
    }
    if (value.is_object()) {
      if (schema.contains("required")) {
        for (const auto& key : schema["required"]) {
          if (!value.contains(key.get<std::string>())) return where + ": lacks " + key.dump();
        }
      }
      if (schema.contains("properties")) {
        for (const auto& [key, sub] : schema["properties"].items()) {
          // An absent key is a matter for "required" alone. Keys of the value that the schema does
          // not mention are accepted.
          if (!value.contains(key)) continue;
          if (auto problem = Check(sub, value[key], where + "." + key)) return problem;
        }
      }
    }
    // One schema serves for every element, so an empty array fits.
    if (value.is_array() && schema.contains("items")) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto problem = Check(schema["items"], value[i], where + "[" + std::to_string(i) + "]"))
          return problem;
      }
    }
    if (schema.contains("oneOf")) {
      int fits = 0;
      std::string problems;
      // Goes through all the alternatives without stopping at a fit, because a second fit is a
      // failure too.
      for (const auto& sub : schema["oneOf"]) {
        const auto problem = Check(sub, value, where);
        if (!problem) {
          ++fits;
        } else {
          problems += "\n  " + *problem;
        }
      }
      if (fits != 1) {
        // The collected problems help only when nothing fitted; with two or more fits the count
        // says what is wrong.
        return where + ": fits " + std::to_string(fits) + " of the alternatives, not one" +
               (fits == 0 ? problems : std::string());
      }
    }
    return std::nullopt;
  }

  nlohmann::json root_;
};

}  // namespace kez::test
