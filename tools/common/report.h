// What a tool prints, as a tree of named values: written as indented
// "name: value" lines for people or as JSON for scripts. No locks.
#ifndef ORBPOA_TOOLS_REPORT_H
#define ORBPOA_TOOLS_REPORT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orbpoa_tools {

class Report {
 public:
  enum class Kind { kText, kNumber, kFlag, kGroup, kList };

  static Report text(std::string name, std::string value);
  static Report number(std::string name, uint64_t value);
  static Report flag(std::string name, bool value);
  static Report group(std::string name);
  static Report list(std::string name);

  // Adds a member (to a group or a list) and returns it.
  Report& add(Report member);
  Report& add_text(std::string name, std::string value) { return add(text(name, value)); }
  Report& add_number(std::string name, uint64_t value) { return add(number(name, value)); }
  Report& add_flag(std::string name, bool value) { return add(flag(name, value)); }
  Report& add_group(std::string name) { return add(group(name)); }
  Report& add_list(std::string name) { return add(list(name)); }

  // Lines "name: value", members indented by two spaces under their group.
  void write_text(std::ostream& out, int indent = 0) const;
  // One JSON value (a group is an object, a list an array).
  void write_json(std::ostream& out) const;

 private:
  Kind kind_ = Kind::kText;
  std::string name_;
  std::string value_;
  std::vector<Report> members_;
};

// A JSON string literal of `s` (bytes above 0x7f are passed as they are).
std::string json_quote(const std::string& s);

}  // namespace orbpoa_tools

#endif
