/* Stringified CosNaming names ("a/b.kind/c"): '/' separates the components,
 * the first unescaped '.' of a component separates its id from its kind,
 * and '\' escapes '/', '.' and '\'. Read by corbaname URLs and by programs
 * that take names on their command line. Pure functions: no lock, no
 * state. */
#ifndef ORBCPP_NAMES_H
#define ORBCPP_NAMES_H

#include <string>
#include <vector>

namespace orbcpp_names {

struct Component {
  std::string id;
  std::string kind;
};

/* The components of `text`; false for a malformed name, with *why (may be
 * null) saying which part is wrong: an empty name, an empty component
 * ("component 2 is empty"), a second unescaped '.' in a component, or a
 * '\' at the end. */
bool parse(const char* text, std::vector<Component>* out, std::string* why);

/* The stringified form of `components`, with '/', '.' and '\' escaped where
 * they are part of an id or a kind (a component with an empty id and kind
 * is "."). */
std::string to_string(const std::vector<Component>& components);

}  // namespace orbcpp_names

#endif /* ORBCPP_NAMES_H */
