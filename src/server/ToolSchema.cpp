/*
 * Builds the JSON tool definitions the server's tools describe themselves with, and reads typed
 * tool arguments out of a request's argument object, where a value of the wrong type counts as
 * absent.
 */
#include "server/ToolSchema.h"

namespace kestrova {

JSONValue toolDefinition(std::string_view name, std::string_view description,
                         const std::vector<SchemaProperty> &properties,
                         const std::vector<std::string> &required) {
  JSONValue propertyObject = JSONValue::object();
  for (const auto &[key, schema] : properties)
    propertyObject.set(key, schema);
  // Required names are appended as given, so the required array keeps the caller's order,
  // duplicates included.
  JSONValue requiredArray = JSONValue::array();
  for (const std::string &key : required)
    requiredArray.append(key);
  return JSONValue::object({
      {"name", name},
      {"description", description},
      {"inputSchema",
       JSONValue::object(
           {{"type", "object"}, {"properties", propertyObject}, {"required", requiredArray}})},
  });
}

JSONValue arrayProperty(std::string_view description) {
  return JSONValue::object({{"type", "array"},
                            {"items", JSONValue::object({{"type", "string"}})},
                            {"description", description}});
}

JSONValue property(std::string_view type, std::string_view description) {
  return JSONValue::object({{"type", type}, {"description", description}});
}

JSONValue pullRequestProperty() {
  return property("string", "Pull request URL or OWNER/REPO#NUMBER.");
}

// Compact output keeps the value on one line, so 0.8 becomes the text 0.8 inside a description.
std::string valueText(const JSONValue &value) { return value.serialized(/*pretty=*/false); }

std::optional<std::string_view> stringArgument(const JSONValue &arguments, std::string_view name) {
  const JSONValue *value = arguments[name];
  // A missing argument gives a null pointer and is answered empty before stringValue is asked.
  return value ? value->stringValue() : std::nullopt;
}

std::optional<std::string> stringArgumentCopy(const JSONValue &arguments, std::string_view name) {
  // The copy owns its text, so it stays valid after the arguments object is gone, unlike the view
  // that stringArgument returns.
  const std::optional<std::string_view> text = stringArgument(arguments, name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<bool> boolArgument(const JSONValue &arguments, std::string_view name) {
  const JSONValue *value = arguments[name];
  return value ? value->boolValue() : std::nullopt;
}

} // namespace kestrova
