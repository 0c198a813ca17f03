#pragma once

#include "kit/support/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

/// One property of a tool's input schema, in definition order.
using SchemaProperty = std::pair<std::string, JSONValue>;

/// A tool definition: name, description and an object input schema whose
/// `required` array keeps the order given.
JSONValue toolDefinition(std::string_view name, std::string_view description,
                         const std::vector<SchemaProperty> &properties,
                         const std::vector<std::string> &required);

/// `{"type":"array","items":{"type":"string"},"description":...}`
JSONValue arrayProperty(std::string_view description);

/// `{"type":...,"description":...}`
JSONValue property(std::string_view type, std::string_view description);

/// `{"type":"string","description":"Pull request URL or OWNER/REPO#NUMBER."}`,
/// the pull request property of the media tools.
JSONValue pullRequestProperty();

/// A value as a description names it, written as JSON writes it: a default
/// of 1200, 0.8 or false reads "1200", "0.8" or "false".
std::string valueText(const JSONValue &value);

/// The text of argument `name`, or nothing when it is absent or not a
/// string. Tool arguments of the wrong type count as absent unless a tool
/// says otherwise.
std::optional<std::string_view> stringArgument(const JSONValue &arguments, std::string_view name);
/// The same, as an owned text.
std::optional<std::string> stringArgumentCopy(const JSONValue &arguments, std::string_view name);
/// The truth value of argument `name`, or nothing when it is absent or not
/// a boolean.
std::optional<bool> boolArgument(const JSONValue &arguments, std::string_view name);

} // namespace kestrova
