// Stringified CosNaming names, read and written (see orbcpp_names.h).
// Pure functions: no lock.
#include "orbcpp_names.h"

namespace orbcpp_names {

// Turns the text of a name into id and kind components and back. A '/' parts components, the first
// unescaped '.' parts id from kind, and a '\' makes the next character literal. parse walks the
// text once, writing through a pointer that moves from c.id to c.kind at the dot; when it refuses,
// out keeps the components finished before the fault. to_string puts back the escapes that parse
// removes.
bool parse(const char* text, std::vector<Component>* out, std::string* why) {
  auto refuse = [&](size_t index, const char* what) {
    if (why) *why = "component " + std::to_string(index + 1) + " " + what;
    return false;
  };
  out->clear();
  if (!text || !*text) {
    if (why) *why = "the name is empty";
    return false;
  }
  Component c;
  std::string* part = &c.id;
  bool dotted = false, any = false;
  for (const char* p = text;; ++p) {
    if (*p == '\0' || *p == '/') {
      if (!any) return refuse(out->size(), "is empty");
      out->push_back(c);
      if (*p == '\0') return true;
      c = Component();
      part = &c.id;
      dotted = any = false;
      continue;
    }
    any = true;
    if (*p == '\\') {
      if (*++p == '\0') {
        if (why) *why = "it ends in an escape '\\' with nothing to escape";
        return false;
      }
      part->push_back(*p);
    } else if (*p == '.') {
      if (dotted) return refuse(out->size(), "has a second unescaped '.'");
      dotted = true;
      part = &c.kind;
    } else {
      part->push_back(*p);
    }
  }
}

std::string to_string(const std::vector<Component>& components) {
  auto escaped = [](const std::string& s, std::string* out) {
    for (char ch : s) {
      if (ch == '/' || ch == '.' || ch == '\\') out->push_back('\\');
      out->push_back(ch);
    }
  };
  std::string text;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) text.push_back('/');
    escaped(components[i].id, &text);
    // With both id and kind empty this writes a lone ".", which parse reads back as an empty
    // component; nothing at all would be refused.
    if (!components[i].kind.empty() || components[i].id.empty()) {
      text.push_back('.');
      escaped(components[i].kind, &text);
    }
  }
  return text;
}

}  // namespace orbcpp_names
