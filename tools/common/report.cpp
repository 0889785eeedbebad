// Writing a Report as text or JSON. No locks.
#include "report.h"

#include <cstdio>

namespace orbpoa_tools {

// Builds a tree of named values and prints it as text or JSON. The factories for the other kinds
// start from text and then change the kind, so a leaf holds its value as a string, while groups
// and lists hold their children in members_. Both writers walk the tree recursively by kind and
// leave it unchanged. They differ on names: the text form numbers list items under the list's
// name, while the JSON form drops the names of list items.
Report Report::text(std::string name, std::string value) {
  Report r;
  r.kind_ = Kind::kText;
  r.name_ = std::move(name);
  r.value_ = std::move(value);
  return r;
}

Report Report::number(std::string name, uint64_t value) {
  // The digits are stored ready to print, so both writers emit them as they are, and JSON gets an
  // unquoted number.
  Report r = text(std::move(name), std::to_string(value));
  r.kind_ = Kind::kNumber;
  return r;
}

Report Report::flag(std::string name, bool value) {
  // These words are the JSON literals; write_text compares against "true" to print yes or no, so
  // the two places must agree.
  Report r = text(std::move(name), value ? "true" : "false");
  r.kind_ = Kind::kFlag;
  return r;
}

Report Report::group(std::string name) {
  Report r = text(std::move(name), "");
  r.kind_ = Kind::kGroup;
  return r;
}

Report Report::list(std::string name) {
  Report r = text(std::move(name), "");
  r.kind_ = Kind::kList;
  return r;
}

// The returned reference points into members_, and a later add to the same parent may move the
// elements. Finish filling a child before adding its sibling.
Report& Report::add(Report member) {
  members_.push_back(std::move(member));
  return members_.back();
}

void Report::write_text(std::ostream& out, int indent) const {
  const std::string pad(static_cast<size_t>(indent), ' ');
  switch (kind_) {
    case Kind::kText:
    case Kind::kNumber:
    case Kind::kFlag:
      out << pad << name_ << ": " << (kind_ == Kind::kFlag ? (value_ == "true" ? "yes" : "no") : value_)
          << "\n";
      return;
    case Kind::kGroup:
      if (!name_.empty()) out << pad << name_ << ":\n";
      // An unnamed group prints no heading, so its members stay at the group's own indent instead
      // of moving in by two.
      for (const Report& m : members_) m.write_text(out, name_.empty() ? indent : indent + 2);
      return;
    case Kind::kList:
      if (members_.empty()) {
        out << pad << name_ << ": none\n";
        return;
      }
      for (size_t i = 0; i < members_.size(); ++i) {
        const Report& m = members_[i];
        // Items count from 1, so a list "conversion" prints "conversion 1", "conversion 2". A
        // group item adds its own name in brackets after the number.
        const std::string label = name_ + " " + std::to_string(i + 1);
        if (m.kind_ == Kind::kGroup || m.kind_ == Kind::kList) {
          out << pad << label << (m.name_.empty() ? "" : " (" + m.name_ + ")") << ":\n";
          // The item's heading is already out, so its members are written directly; calling
          // write_text on the item would print a second heading.
          for (const Report& mm : m.members_) mm.write_text(out, indent + 2);
        } else {
          out << pad << label << ": " << m.value_ << "\n";
        }
      }
      return;
  }
}

std::string json_quote(const std::string& s) {
  std::string q = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the ch < 0x20 branch, where a
  // signed char would be negative and be escaped.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\t': q += "\\t"; break;
      case '\r': q += "\\r"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          q += buf;
        } else {
          q.push_back(static_cast<char>(ch));
        }
    }
  }
  return q + "\"";
}

namespace {

// JSON member names: the text names with spaces as underscores.
std::string json_name(const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == ' ' || c == '-') c = '_';
  return json_quote(n);
}

}  // namespace

void Report::write_json(std::ostream& out) const {
  switch (kind_) {
    case Kind::kText: out << json_quote(value_); return;
    case Kind::kNumber:
    case Kind::kFlag: out << value_; return;
    case Kind::kGroup:
      out << "{";
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out << ",";
        out << json_name(members_[i].name_) << ":";
        members_[i].write_json(out);
      }
      out << "}";
      return;
    case Kind::kList:
      out << "[";
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out << ",";
        members_[i].write_json(out);
      }
      out << "]";
      return;
  }
}

}  // namespace orbpoa_tools
