// Who may connect (ORB_ALLOW, -ORBAllow): a list of address rules, each an
// IPv4 or IPv6 address with an optional prefix length (10.1.0.0/16,
// 127.0.0.1, fd00::/8), separated by spaces or commas. With rules, a
// connection from an address that none of them covers is closed when it is
// accepted, before any of its bytes is read (an IPv4 client on an IPv6
// socket is matched by its IPv4 address). Unset or empty: every address.
// The rules are read once, when the listener starts, and not changed after.
// Takes no lock: the rules are written before the listening sockets are
// waited on and only read afterwards.
#ifndef ORBSOCK_ACCESS_RULES_H
#define ORBSOCK_ACCESS_RULES_H

#include <sys/socket.h>

#include <string>

namespace orbcore {

// The setting's text: ORB_ALLOW, or -ORBAllow given to ORB_init.
void access_rules_set_text(const std::string& text);
// Checks a text without keeping it; false with *why naming the rule.
bool access_rules_form_ok(const std::string& text, std::string* why);
// Reads the setting into the rules; false with *why for a rule it cannot
// read (the listener then does not start: nobody is let in by mistake).
bool access_rules_load(std::string* why);
// Whether a peer address may connect.
bool access_allowed(const sockaddr_storage& peer);

}  // namespace orbcore

#endif
