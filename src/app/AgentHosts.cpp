/*
 * Finds where Claude Code, Codex and Visual Studio Code keep their configuration and reads what
 * each says about a named server. Paths come from HOME, CODEX_HOME and XDG_CONFIG_HOME, taking
 * only absolute values. readAgentHostFile picks the reader by format: both JSON hosts go through
 * jsonServerEntry under a different top-level key, while Codex TOML goes through codexServerEntry.
 * That function scans line by line with TOMLCursor, tracks whether the current table is
 * [mcp_servers.NAME], and reads only command and args there. A default reading means unreadable
 * text; a readable reading with no entry means the host does not start the server.
 */
#include "app/AgentHosts.h"

#include "kit/support/JSONValue.h"
#include "kit/support/Text.h"

namespace kestrova {

namespace {

// A value that is missing, empty or does not start with '/' counts as unset, so HOME=relative/dir
// is ignored.
std::optional<std::filesystem::path> absoluteVariable(const std::map<std::string, std::string> &env,
                                                      const char *name) {
  auto found = env.find(name);
  if (found == env.end() || found->second.empty() || found->second.front() != '/')
    return std::nullopt;
  return std::filesystem::path(found->second);
}

/// The entry `name` of the object `servers` holds in a host's JSON file.
AgentHostReading jsonServerEntry(std::string_view text, std::string_view servers,
                                 std::string_view name) {
  // Text that does not decode, or whose top level is not an object, gives the default reading,
  // which is unreadable.
  std::optional<JSONValue> document = JSONValue::decode(text);
  if (!document || !document->objectValue())
    return {};
  AgentHostReading reading{.readable = true, .entry = std::nullopt};
  const JSONValue *list = (*document)[servers];
  const JSONValue *entry = list ? (*list)[name] : nullptr;
  // A missing servers object or missing name is still readable, just without an entry.
  if (!entry)
    return reading;
  reading.entry.emplace();
  // A non-string command becomes empty, and non-string arguments become empty strings in their
  // places; args that are not an array leave the list empty.
  if (const JSONValue *command = (*entry)[std::string_view("command")])
    reading.entry->command = std::string(command->stringValue().value_or(""));
  if (const JSONValue *args = (*entry)[std::string_view("args")]; args && args->arrayValue())
    for (const JSONValue &argument : *args->arrayValue())
      reading.entry->args.emplace_back(argument.stringValue().value_or(""));
  return reading;
}

/// Reads the little TOML that a Codex server table needs, from a cursor on
/// the whole text so that arrays may run over several lines.
class TOMLCursor {
public:
  // at_ indexes into text_, a view, so the text must outlive the cursor.
  explicit TOMLCursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ >= text_.size(); }
  // Returns '\0' at the end, so character tests fail there instead of reading past the text.
  char peek() const { return atEnd() ? '\0' : text_[at_]; }
  bool take(char c) {
    if (peek() != c || atEnd())
      return false;
    ++at_;
    return true;
  }
  // '#' counts as a line end so a trailing comment may follow a value.
  bool atLineEnd() const { return atEnd() || peek() == '\n' || peek() == '\r' || peek() == '#'; }
  void skipBlanks() {
    while (peek() == ' ' || peek() == '\t')
      ++at_;
  }
  // Consumes up to and including the newline; a '\r' before it is swallowed as part of the line.
  void skipLine() {
    while (!atEnd() && text_[at_] != '\n')
      ++at_;
    take('\n');
  }
  /// Blanks, line breaks and comments, as allowed between array elements.
  void skipSpace() {
    for (;;) {
      skipBlanks();
      if (peek() == '#' || peek() == '\n' || peek() == '\r') {
        if (atEnd())
          return;
        skipLine();
        continue;
      }
      return;
    }
  }

  /// A basic ("...") or literal ('...') one-line string.
  std::optional<std::string> string() {
    const char quote = peek();
    // Three quotes in a row open a multi-line string, which is not supported.
    if ((quote != '"' && quote != '\'') || text_.substr(at_, 3) == std::string(3, quote))
      return std::nullopt;
    ++at_;
    std::string value;
    while (!atEnd()) {
      char c = text_[at_++];
      if (c == quote)
        return value;
      if (c == '\n' || c == '\r')
        return std::nullopt;
      // Literal strings and every character other than a backslash are copied unchanged.
      if (c != '\\' || quote == '\'') {
        value += c;
        continue;
      }
      if (atEnd())
        return std::nullopt;
      switch (text_[at_++]) {
      case '"':
        value += '"';
        break;
      case '\\':
        value += '\\';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      default:
        return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  /// `[ "a", 'b', ]`, possibly over several lines.
  std::optional<std::vector<std::string>> stringArray() {
    // A trailing comma is allowed because ']' is tried again after each element, so ["a",\n "b",]
    // gives {"a", "b"}.
    if (!take('['))
      return std::nullopt;
    std::vector<std::string> values;
    for (;;) {
      skipSpace();
      if (take(']'))
        return values;
      std::optional<std::string> value = string();
      if (!value)
        return std::nullopt;
      values.push_back(std::move(*value));
      skipSpace();
      if (take(']'))
        return values;
      if (!take(','))
        return std::nullopt;
    }
  }

  /// `a.b."c d".'e'`: bare or quoted parts joined by dots.
  std::optional<std::vector<std::string>> dottedKey() {
    // A bare part is ASCII letters, digits, '_' or '-', and an empty one fails; mcp_servers."my x"
    // gives {"mcp_servers", "my x"}, and blanks around dots are allowed.
    std::vector<std::string> parts;
    for (;;) {
      skipBlanks();
      if (peek() == '"' || peek() == '\'') {
        std::optional<std::string> part = string();
        if (!part)
          return std::nullopt;
        parts.push_back(std::move(*part));
      } else {
        size_t start = at_;
        while (!atEnd() && (isASCIIAlphanumeric(peek()) || peek() == '_' || peek() == '-'))
          ++at_;
        if (at_ == start)
          return std::nullopt;
        parts.emplace_back(text_.substr(start, at_ - start));
      }
      skipBlanks();
      if (!take('.'))
        return parts;
    }
  }

private:
  std::string_view text_;
  size_t at_ = 0;
};

} // namespace

// With HOME=/u and nothing else set, this gives /u/.claude.json, /u/.codex/config.toml and
// /u/.config/Code/User/mcp.json; CODEX_HOME alone still yields the Codex file.
std::vector<AgentHostFile> agentHostFiles(const std::map<std::string, std::string> &environment) {
  std::optional<std::filesystem::path> home = absoluteVariable(environment, "HOME");
  std::vector<AgentHostFile> files;
  if (home)
    files.push_back({AgentHostFile::Format::claudeCode, "Claude Code", *home / ".claude.json"});
  std::optional<std::filesystem::path> codexHome = absoluteVariable(environment, "CODEX_HOME");
  if (!codexHome && home)
    codexHome = *home / ".codex";
  if (codexHome)
    files.push_back({AgentHostFile::Format::codex, "Codex", *codexHome / "config.toml"});
  std::optional<std::filesystem::path> config = absoluteVariable(environment, "XDG_CONFIG_HOME");
  if (!config && home)
    config = *home / ".config";
  if (config)
    files.push_back({AgentHostFile::Format::visualStudioCode, "Visual Studio Code",
                     *config / "Code" / "User" / "mcp.json"});
  return files;
}

AgentHostReading codexServerEntry(std::string_view toml, std::string_view name) {
  const std::vector<std::string> target = {"mcp_servers", std::string(name)};
  TOMLCursor cursor(toml);
  AgentHostReading reading{.readable = true, .entry = std::nullopt};
  // Each header line resets this, so only lines under the target table are read.
  bool inTarget = false;
  while (!cursor.atEnd()) {
    cursor.skipBlanks();
    if (cursor.atLineEnd()) {
      cursor.skipLine();
      continue;
    }
    if (cursor.take('[')) {
      // A [[...]] header never matches; a plain header matches only when its key is exactly the
      // target and is closed by ']'.
      const bool arrayOfTables = cursor.take('[');
      std::optional<std::vector<std::string>> header = cursor.dottedKey();
      inTarget = !arrayOfTables && header && *header == target && cursor.take(']');
      // The entry exists from the header on, so an empty table gives empty command and args; a
      // repeated header keeps earlier values.
      if (inTarget && !reading.entry)
        reading.entry.emplace();
      cursor.skipLine();
      continue;
    }
    std::optional<std::vector<std::string>> key = cursor.dottedKey();
    cursor.skipBlanks();
    // Lines outside the target, dotted keys, lines without '=' and other keys are skipped whole.
    if (!inTarget || !key || key->size() != 1 || !cursor.take('=') ||
        ((*key)[0] != "command" && (*key)[0] != "args")) {
      // Other keys and their values are of no interest; a value that runs
      // over several lines leaves lines that read as nothing known.
      cursor.skipLine();
      continue;
    }
    cursor.skipBlanks();
    if ((*key)[0] == "command") {
      std::optional<std::string> command = cursor.string();
      // A malformed command or args value in the target table makes the whole text unreadable.
      if (!command)
        return {};
      reading.entry->command = std::move(*command);
    } else {
      std::optional<std::vector<std::string>> args = cursor.stringArray();
      if (!args)
        return {};
      reading.entry->args = std::move(*args);
    }
    cursor.skipBlanks();
    // Anything after the value but a comment, such as command = "x" y, makes the text unreadable.
    if (!cursor.atLineEnd())
      return {};
    cursor.skipLine();
  }
  return reading;
}

AgentHostReading readAgentHostFile(AgentHostFile::Format format, std::string_view text,
                                   std::string_view name) {
  switch (format) {
  case AgentHostFile::Format::claudeCode:
    return jsonServerEntry(text, "mcpServers", name);
  case AgentHostFile::Format::codex:
    return codexServerEntry(text, name);
  case AgentHostFile::Format::visualStudioCode:
    return jsonServerEntry(text, "servers", name);
  }
  // Reached only for a value outside the three formats, which reads as unreadable.
  return {};
}

} // namespace kestrova
