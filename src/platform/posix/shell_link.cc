// Shortcuts as desktop entries (the freedesktop.org Desktop Entry format).
#include "platform/shell_link.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/path_policy.h"
#include "platform/posix/system_error.h"

namespace platform {
namespace {

// Turns a program shortcut into the text of a desktop entry file, and such a file back into a
// shortcut. Writing checks the values, quotes the target for the Exec key, escapes the free-text
// values and then replaces the file's content. Reading undoes those layers in the opposite order:
// lines into keys, escapes out of the values, then the Exec value into target and arguments. The
// two directions must change together, since the reader refuses escapes and quoting it does not
// know instead of guessing.
constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;
constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kAppIdKey = "X-AppUserModel-ID";
constexpr std::string_view kActivatorKey = "X-ToastActivatorCLSID";

base::Error Invalid(std::string_view operation, std::string_view path) {
  return posix::PathError(operation, path, kInvalidArgument);
}

// A value may hold no control character: a line break would end it.
bool PlainValue(std::string_view value) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // count as a control character.
  return std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The escapes every string value of an entry takes.
std::string EscapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  // Only the first space needs this, because EntryKeys drops the spaces right after the equals
  // sign: "  a" is written as "\s a" and both spaces survive.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::optional<std::string> UnescapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // A backslash at the very end has nothing to escape, so the whole value is refused, as it is
    // for an unknown escape below.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The target as the one quoted argument the Exec key starts with.
std::string QuoteArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    // Inside double quotes these four take a backslash, while a percent sign is doubled so that it
    // does not start a field code: 5%$a becomes "5%%\$a".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

struct ExecLine {
  std::string program;
  std::string arguments;
};

// The first argument of an unescaped Exec value, quoted or not, and the text after it.
std::optional<ExecLine> SplitExec(std::string_view exec) {
  ExecLine line;
  std::size_t i = 0;
  // Takes one character that has no backslash before it. For "%%" it also moves i past the second
  // sign, so the loops below must not step over it themselves.
  auto take = [&](char c) -> bool {
    if (c != '%') {
      line.program += c;
      return true;
    }
    // "%%" is a percent sign; any other field code has no place in a program's path.
    if (i + 1 >= exec.size() || exec[i + 1] != '%') return false;
    line.program += '%';
    ++i;
    return true;
  };
  if (!exec.empty() && exec[0] == '"') {
    for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\') {
        if (++i == exec.size()) return std::nullopt;
        line.program += exec[i];
        continue;
      }
      if (!take(exec[i])) return std::nullopt;
    }
    if (i == exec.size()) return std::nullopt;
    ++i;
  } else {
    for (; i < exec.size() && exec[i] != ' '; ++i) {
      if (exec[i] == '"' || exec[i] == '\\' || !take(exec[i])) return std::nullopt;
    }
  }
  // Text glued to the closing quote, as in "/bin/a"b, is refused; only a space or the end may
  // follow.
  if (i < exec.size() && exec[i] != ' ') return std::nullopt;
  std::string_view rest = exec.substr(i);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  line.arguments = std::string(rest);
  return line;
}

// The keys of the entry's main group; nothing when the file is not an entry or a key repeats.
std::optional<std::map<std::string, std::string, std::less<>>> EntryKeys(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  bool in_entry = false;
  bool seen_entry = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      in_entry = line == kGroup;
      if (in_entry && seen_entry) return std::nullopt;
      seen_entry = seen_entry || in_entry;
      continue;
    }
    std::size_t eq = line.find('=');
    // This check comes before the group check, so a malformed line in another group also fails the
    // whole file.
    if (eq == std::string_view::npos) return std::nullopt;
    if (!in_entry) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    if (!keys.emplace(std::string(key), std::string(value)).second) return std::nullopt;
  }
  if (!seen_entry) return std::nullopt;
  return keys;
}

}  // namespace

base::Status WriteShellLink(const std::string& path, const ShellLink& link, std::string_view display_name) {
  // Every check, the one on the GUID included, runs before the file is opened, so a refused link
  // leaves an existing shortcut as it was.
  const bool plain = PlainValue(link.target) && PlainValue(link.arguments) && PlainValue(link.working_directory) &&
                     PlainValue(link.app_user_model_id) && PlainValue(display_name);
  if (!plain || !NativePolicy().IsAbsolute(link.target) || link.app_user_model_id.empty() || display_name.empty()) {
    return Invalid("write shortcut", path);
  }
  ASSIGN_OR_RETURN(std::string activator, CanonicalGuid(link.toast_activator_clsid));
  std::string exec = QuoteArgument(link.target);
  // The arguments go in as given, with no quoting added; SplitExec hands them back the same way,
  // less any leading spaces.
  if (!link.arguments.empty()) exec += " " + link.arguments;
  std::string text = std::string(kGroup) + "\n";
  text += "Type=Application\n";
  text += "Name=" + EscapeValue(display_name) + "\n";
  // Two layers meet here: the target /a$b is first quoted as "/a\$b" and then escaped to "/a\\$b".
  text += "Exec=" + EscapeValue(exec) + "\n";
  if (!link.working_directory.empty()) text += "Path=" + EscapeValue(link.working_directory) + "\n";
  text += "NoDisplay=true\n";
  text += std::string(kAppIdKey) + "=" + EscapeValue(link.app_user_model_id) + "\n";
  text += std::string(kActivatorKey) + "=" + activator + "\n";
  ASSIGN_OR_RETURN(File file, OpenRegularNoFollowForWrite(path));
  // Without this the tail of a longer old entry would stay behind the new text.
  RETURN_IF_ERROR(file.Truncate(0));
  RETURN_IF_ERROR(file.Seek(0));
  RETURN_IF_ERROR(file.WriteAll(text));
  RETURN_IF_ERROR(file.Sync());
  return file.Close();
}

base::Result<ShellLink> ReadShellLink(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, ReadFileNoFollow(path, kMaxEntryBytes));
  auto keys = EntryKeys(text);
  if (!keys) return Invalid("read shortcut", path);
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto it = keys->find(key);
    if (it == keys->end()) return std::nullopt;
    return UnescapeValue(it->second);
  };
  auto type = value("Type");
  auto exec = value("Exec");
  auto app_id = value(kAppIdKey);
  auto activator = value(kActivatorKey);
  if (!type || *type != "Application" || !exec || !app_id || app_id->empty() || !activator) {
    return Invalid("read shortcut", path);
  }
  auto line = SplitExec(*exec);
  auto guid = CanonicalGuid(*activator);
  if (!line || line->program.empty() || !guid.ok()) return Invalid("read shortcut", path);
  ShellLink link;
  link.target = std::move(line->program);
  link.arguments = std::move(line->arguments);
  // The lambda gives nothing both for a missing key and for a bad escape, so the key's presence is
  // checked first: no Path is fine, a broken one is an error.
  if (keys->contains("Path")) {
    auto directory = value("Path");
    if (!directory) return Invalid("read shortcut", path);
    link.working_directory = std::move(*directory);
  }
  link.app_user_model_id = std::move(*app_id);
  link.toast_activator_clsid = std::move(*guid);
  return link;
}

}  // namespace platform
