// Object URLs: the corbaloc and corbaname forms accepted (and what they
// name) and refused, several addresses tried in order, corbaloc:rir, plain
// object keys (requests and LocateRequests), and corbaname names resolved
// on a naming context of this process.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orbcore.h"
#include "orbcpp.h"
#include "poa.h"
#include "omninames_support.h"
#include "requests_support.h"

namespace {

// The comparison lets whole address lists be checked with EXPECT_EQ, order included.
struct Address {
  std::string host;
  unsigned port;
  bool operator==(const Address& o) const { return host == o.host && port == o.port; }
};

// The IIOP profiles of a stringified reference: addresses in order and the
// key of the first one.
struct Profiles {
  std::vector<Address> addresses;
  std::string key;
};

// A small CDR decoder, independent of the library's own, so that the tests check the octets that
// were really written. Reads past the end throw through vector::at instead of returning rubbish.
struct Reader {
  std::vector<unsigned char> b;
  size_t at = 0;
  bool little = false;
  size_t base = 0;
  // CDR places a value at a multiple of its size, counted from `base`. With base 0, align(4) moves
  // from offset 5 to 8 and leaves 8 alone.
  void align(size_t n) { while ((at - base) % n) ++at; }
  uint32_t ulong() {
    align(4);
    uint32_t v = 0;
    // Octet i is shifted by 8*i in little-endian order and by 8*(3-i) in big-endian order, so 01
    // 00 00 00 reads as 1 or as 0x01000000.
    for (int i = 0; i < 4; ++i) v |= uint32_t(b.at(at + i)) << (8 * (little ? i : 3 - i));
    at += 4;
    return v;
  }
  unsigned ushort() {
    align(2);
    unsigned v = little ? b.at(at) | b.at(at + 1) << 8 : b.at(at) << 8 | b.at(at + 1);
    at += 2;
    return v;
  }
  std::string bytes(size_t n) {
    std::string s(reinterpret_cast<const char*>(&b.at(at)), n);
    at += n;
    return s;
  }
  std::string string() {
    std::string s = bytes(ulong());
    // The encoded length counts the closing NUL, which is dropped here: "k" is sent with length 2.
    return s.substr(0, s.size() - 1);
  }
};

// Decodes the IOR text by hand: byte order, type id, then a counted list of profiles, each with a
// tag, a length and a body. Where a URL lists several addresses, each arrives as a profile of its
// own, and their order is kept.
Profiles profiles_of(CORBA::ORB* orb, CORBA::Object* obj) {
  CORBA::Environment env;
  CORBA::String_var ior = orb->object_to_string(obj, env);
  // Skips the four characters "IOR:". Each two hex digits after them give one octet.
  std::string hex(ior.in() + 4);
  Reader r;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) r.b.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  r.little = r.b.at(0) == 1;
  // The byte order octet counts for alignment, so decoding goes on at offset 1 and the first ulong
  // is read at offset 4.
  r.at = 1;
  r.string();  // type id
  Profiles out;
  for (uint32_t n = r.ulong(); n > 0; --n) {
    uint32_t tag = r.ulong();
    uint32_t len = r.ulong();
    // Taken before the body is read, so that the next profile is found whatever part of this one
    // was decoded.
    size_t end = r.at + len;
    // Tag 0 marks an IIOP profile. Others are stepped over by their length.
    if (tag == 0) {
      // The body is an encapsulation with a byte order octet of its own and alignment counted from
      // its own start. A second reader on a copy of the octets gives both.
      Reader p;
      p.b.assign(r.b.begin() + r.at, r.b.begin() + end);
      p.little = p.b.at(0) == 1;
      // Offsets 0 to 2 hold the byte order and the two version octets. string() then aligns to 4
      // for the host's length.
      p.at = 3;  // byte order, version
      Address a;
      a.host = p.string();
      a.port = p.ushort();
      std::string key = p.bytes(p.ulong());
      if (out.addresses.empty()) out.key = key;
      out.addresses.push_back(a);
    }
    r.at = end;
  }
  return out;
}

// Gives each test an ORB reference and an active root POA, so that requests sent to this process
// are answered. Servants are locals of the tests, so a test that activates one must call
// deactivate_all() before it ends; TearDown does not do it.
class NamingUrls : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = reqtest::root_poa();
    CORBA::Environment env;
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr, nullptr, env);
    PortableServer::POAManager_var m = root_->the_POAManager(env);
    // Requests are dispatched to servants only while the POA's manager is active.
    m->activate(env);
  }
  void TearDown() override { CORBA::release(orb_); }

  // A servant of the root POA and its reference.
  CORBA::Object* activate(PortableServer::ServantBase* servant) {
    CORBA::Environment env;
    PortableServer::ObjectId_var oid = root_->activate_object(servant, env);
    // Noted for deactivate_all(), which has no other way to know the ids.
    oids_.push_back(*oid);
    // The caller takes over the returned reference; the tests put it in an Object_var.
    return root_->id_to_reference(*oid, env);
  }
  void deactivate_all() {
    CORBA::Environment env;
    for (auto& oid : oids_) root_->deactivate_object(oid, env);
    // Cleared so that a second call does not deactivate the same ids again.
    oids_.clear();
  }
  unsigned own_port() { return static_cast<unsigned>(ORBCTL_listen_port()); }

  PortableServer::POA* root_ = nullptr;
  CORBA::ORB* orb_ = nullptr;
  std::vector<PortableServer::ObjectId> oids_;
};

// A port on which nothing listens (just closed by us).
unsigned dead_port() { return naming_test::free_port(); }

TEST_F(NamingUrls, AcceptedFormsNameTheirAddressesAndKey) {
  struct Case {
    const char* url;
    std::vector<Address> addresses;
    const char* key;
  };
  // A port left out becomes 2809, the scheme and protocol are read without regard to case, and
  // %-escapes in the key are decoded: "a%2Fb%20c" gives "a/b c". In a list each address has its
  // own optional version and port. An IPv6 address loses its brackets.
  const Case cases[] = {
      {"corbaloc::example.com/Bank", {{"example.com", 2809}}, "Bank"},
      {"corbaloc:iiop:host-1:1234/a%2Fb%20c", {{"host-1", 1234}}, "a/b c"},
      {"corbaloc:iiop:1.0@10.1.2.3:7/k", {{"10.1.2.3", 7}}, "k"},
      {"corbaloc:iiop:1.2@[::1]:99/k", {{"::1", 99}}, "k"},
      {"corbaloc::[fe80::1]/k", {{"fe80::1", 2809}}, "k"},
      {"CORBALOC:IIOP:h:5/k", {{"h", 5}}, "k"},
      {"corbaloc::h1:1,:h2:2,iiop:1.1@h3/multi", {{"h1", 1}, {"h2", 2}, {"h3", 2809}}, "multi"},
      {"corbaloc::h:7/", {{"h", 7}}, ""},
      {"corbaloc::h:7/%00%ff", {{"h", 7}}, std::string("\0\xff", 2).c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CORBA::Environment env;
    CORBA::Object_var obj = orb_->string_to_object(c.url, env);
    ASSERT_FALSE(CORBA::is_nil(obj));
    Profiles p = profiles_of(orb_, obj);
    EXPECT_EQ(p.addresses, c.addresses);
    // This key is the two octets 00 and FF. It is compared with an explicit length, because a C
    // string would end at the first of them.
    if (std::strcmp(c.url, "corbaloc::h:7/%00%ff") == 0)
      EXPECT_EQ(p.key, std::string("\0\xff", 2));
    else
      EXPECT_EQ(p.key, c.key);
    // The stringified form reads back as the same object, every address kept.
    CORBA::String_var ior = orb_->object_to_string(obj, env);
    CORBA::Object_var back = orb_->string_to_object(ior, env);
    EXPECT_TRUE(obj->_is_equivalent(back));
    EXPECT_EQ(profiles_of(orb_, back).addresses, c.addresses);
  }
}

TEST_F(NamingUrls, MalformedFormsAreRefusedWithBadParamAndALineNamingThePart) {
  struct Case {
    const char* url;
    // Separates a URL that cannot be read from one whose object name is malformed.
    CORBA::ULong minor;
    const char* part;   // in the one line on standard error
  };
  // Addresses and name components are counted from 1, offsets from 0. An offset is relative to the
  // quoted part, as in "k%4" where '%' is at 1, but for IOR: it counts from the start of the text,
  // so 'g' in "IOR:0g" is at 5. With a comma missing, all that follows the first ':' is taken as
  // the port, hence "1:h2:2". "a%5c" decodes to a name ending in a backslash with nothing left to
  // escape.
  const Case cases[] = {
      {"corbaloc:", WZ_MINOR_BAD_URL, "corbaloc address 1 \"\": empty"},
      {"corbaloc::host", WZ_MINOR_BAD_URL, "corbaloc: no '/' and object key"},
      {"corbaloc:http://host/k", WZ_MINOR_BAD_URL, "address 1 \"http:\": not iiop:"},
      {"corbaloc:host:1/k", WZ_MINOR_BAD_URL, "address 1 \"host:1\": not iiop:"},
      {"corbaloc::h:0/k", WZ_MINOR_BAD_URL, "port \"0\" is not a number from 1 to 65535"},
      {"corbaloc::h:65536/k", WZ_MINOR_BAD_URL, "port \"65536\""},
      {"corbaloc::h:/k", WZ_MINOR_BAD_URL, "port \"\""},
      {"corbaloc::h:12a/k", WZ_MINOR_BAD_URL, "port \"12a\""},
      {"corbaloc::h:1:2/k", WZ_MINOR_BAD_URL, "port \"1:2\""},
      {"corbaloc::2.0@h/k", WZ_MINOR_BAD_URL, "version \"2.0\" is not 1.<minor>"},
      {"corbaloc::1.x@h/k", WZ_MINOR_BAD_URL, "version \"1.x\""},
      {"corbaloc::h h/k", WZ_MINOR_BAD_URL, "host \"h h\" is not a host name or address"},
      {"corbaloc::-h/k", WZ_MINOR_BAD_URL, "host \"-h\""},
      {"corbaloc::h..x/k", WZ_MINOR_BAD_URL, "host \"h..x\""},
      {"corbaloc::h;rm -rf/k", WZ_MINOR_BAD_URL, "host \"h;rm -rf\""},
      {"corbaloc::ex%41mple/k", WZ_MINOR_BAD_URL, "host \"ex%41mple\""},
      {"corbaloc::h1:1,:h2:2,/k", WZ_MINOR_BAD_URL, "address 3 \"\": empty"},
      {"corbaloc::h1:1:h2:2/k", WZ_MINOR_BAD_URL, "address 1 \":h1:1:h2:2\": port \"1:h2:2\""},
      {"corbaloc::[::1/k", WZ_MINOR_BAD_URL, "no ']' after the IPv6 address"},
      {"corbaloc::[zz::1]/k", WZ_MINOR_BAD_URL, "host \"zz::1\" is not an IPv6 address"},
      {"corbaloc::[::1]x/k", WZ_MINOR_BAD_URL, "no ':' between the IPv6 address and the port"},
      {"corbaloc::h/k%4", WZ_MINOR_BAD_URL, "object key \"k%4\": '%' at offset 1"},
      {"corbaloc::h/k%zz", WZ_MINOR_BAD_URL, "object key \"k%zz\": '%' at offset 1"},
      {"corbaloc::h/k k", WZ_MINOR_BAD_URL, "object key \"k k\": the character at offset 1"},
      {"corbaloc::h/k\x01", WZ_MINOR_BAD_URL, "object key \"k\\x01\""},
      {"corbaloc:rir:,:h/k", WZ_MINOR_BAD_URL, "rir: with other addresses"},
      {"corbaloc:rir:x/k", WZ_MINOR_BAD_URL, "address 1 \"rir:x\": rir: takes no address"},
      {"corbaloc:rir:/NoSuchService-Urls", WZ_MINOR_BAD_URL,
       "rir: names no initial reference \"NoSuchService-Urls\""},
      {"corbaname:", WZ_MINOR_BAD_URL, "corbaname address 1 \"\": empty"},
      {"corbaname:ftp:h#a", WZ_MINOR_BAD_URL, "corbaname address 1 \"ftp:h\": not iiop:"},
      {"corbaname::h/#a", WZ_MINOR_BAD_URL, "corbaname: the object key after '/' is empty"},
      {"corbaname::h#a%2", WZ_MINOR_BAD_URL, "corbaname name \"a%2\": '%' at offset 1"},
      // Names are refused before any request.
      {"corbaname::h#a//b", WZ_MINOR_BAD_NAME, "corbaname name: component 2 is empty"},
      {"corbaname::h#a/", WZ_MINOR_BAD_NAME, "corbaname name: component 2 is empty"},
      {"corbaname::h#a.b.c", WZ_MINOR_BAD_NAME, "component 1 has a second unescaped '.'"},
      {"corbaname::h#a%5c", WZ_MINOR_BAD_NAME, "ends in an escape"},
      {"IOR:", WZ_MINOR_BAD_URL, "IOR: no hex digits"},
      {"IOR:012", WZ_MINOR_BAD_URL, "IOR: an odd number of hex digits"},
      {"IOR:0g", WZ_MINOR_BAD_URL, "IOR: \"g\" at offset 5 is not a hex digit"},
      {"IOR:02", WZ_MINOR_BAD_URL, "IOR: the byte order octet is 2"},
      {"IOR:0100000000", WZ_MINOR_BAD_URL, "IOR: the octets do not decode"},
      {"something else", WZ_MINOR_BAD_URL, "\"something else\" is no IOR:, corbaloc: or corbaname: text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CORBA::Environment env;
    testing::internal::CaptureStderr();
    try {
      CORBA::Object_var obj = orb_->string_to_object(c.url, env);
      ADD_FAILURE() << "accepted";
    } catch (const CORBA::StExcep::BAD_PARAM& e) {
      EXPECT_EQ(e.minor(), c.minor);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("string_to_object: ", 0), 0u) << err;
    // Exactly one line, whatever the URL contains: the control character in one of the cases has
    // to come out as the text \x01.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.part), std::string::npos) << err;
  }
}

// Each address may cost a connect when the object is called: a URL lists a
// bounded number of them, whatever its length.
TEST_F(NamingUrls, AUrlListsAtMostTheCappedNumberOfAddresses) {
  // url_with("corbaloc:", 2) gives "corbaloc::h0:1000,:h1:1001". The caller adds the key or the
  // name.
  auto url_with = [](const char* scheme, int addresses) {
    std::string url = scheme;
    for (int i = 0; i < addresses; ++i) url += (i ? ",:h" : ":h") + std::to_string(i) + ":" + std::to_string(1000 + i);
    return url;
  };
  CORBA::Environment env;
  // The cap itself is still accepted, and one address more is refused.
  CORBA::Object_var full = orb_->string_to_object((url_with("corbaloc:", WZ_MAX_URL_ADDRESSES) + "/k").c_str(), env);
  EXPECT_EQ(profiles_of(orb_, full).addresses.size(), size_t{WZ_MAX_URL_ADDRESSES});
  // In the longest URL the ports pass 65535 from address index 64536 on, yet the error expected is
  // the one about the number of addresses, so counting has to stop the parse before those ports
  // are judged.
  for (const std::string& url : {url_with("corbaloc:", WZ_MAX_URL_ADDRESSES + 1) + "/k",
                                 url_with("corbaname:", WZ_MAX_URL_ADDRESSES + 1) + "#a",
                                 url_with("corbaloc:", 100000) + "/k"}) {
    // Traces the scheme and the address count, commas plus one, instead of a URL of 100000
    // addresses.
    SCOPED_TRACE(url.substr(0, 12) + " with " + std::to_string(std::count(url.begin(), url.end(), ',') + 1));
    testing::internal::CaptureStderr();
    try {
      CORBA::Object_var obj = orb_->string_to_object(url.c_str(), env);
      ADD_FAILURE() << "accepted";
    } catch (const CORBA::StExcep::BAD_PARAM& e) {
      EXPECT_EQ(e.minor(), WZ_MINOR_BAD_URL);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("more than " + std::to_string(WZ_MAX_URL_ADDRESSES) + " addresses"), std::string::npos)
        << err;
  }
}

TEST_F(NamingUrls, TheNextAddressIsTriedWhenOneCannotBeReached) {
  reqtest::PingServant servant;
  CORBA::Object_var ref = activate(&servant);
  CORBA::Environment env;
  // Lets a URL name the object by a plain key instead of the key the POA made for it.
  orb_->register_object_key("FailOver", ref, env);
  unsigned dead = dead_port(), own = own_port();
  // Port 0 is refused in a URL, so without a listening port the checks below would fail for the
  // wrong reason.
  ASSERT_NE(own, 0u);
  std::string url = "corbaloc::127.0.0.1:" + std::to_string(dead) + ",:127.0.0.1:" +
                    std::to_string(own) + "/FailOver";
  CORBA::Object_var obj = orb_->string_to_object(url.c_str(), env);
  EXPECT_FALSE(obj->_non_existent(env)) << "reached through the second address";
  // Asked again, since the first call has already found out which address answers.
  EXPECT_FALSE(obj->_non_existent(env));
  // The stringified reference keeps both addresses, and so does its copy.
  CORBA::String_var ior = orb_->object_to_string(obj, env);
  CORBA::Object_var copy = orb_->string_to_object(ior, env);
  EXPECT_FALSE(copy->_non_existent(env));
  // With no address reachable the request fails, and does not hang: no
  // connection could be made, which is TRANSIENT.
  std::string none = "corbaloc::127.0.0.1:" + std::to_string(dead) + ",:127.0.0.1:" +
                     std::to_string(dead_port()) + "/FailOver";
  CORBA::Object_var gone = orb_->string_to_object(none.c_str(), env);
  EXPECT_THROW(gone->_non_existent(env), CORBA::TRANSIENT);
  // The key is withdrawn and the object deactivated while the servant, a local of this test, still
  // exists.
  orb_->unregister_object_key("FailOver", env);
  deactivate_all();
}

// A GIOP 1.2 LocateRequest for `key` on a new connection to this ORB; the
// locate status of the reply.
uint32_t locate(unsigned port, const std::string& key) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The GIOP header: magic, version 1.2, flags 1 for little-endian, message type 3 for
  // LocateRequest, and four octets for the size, filled in below.
  std::vector<unsigned char> m = {'G', 'I', 'O', 'P', 1, 2, 1, 3, 0, 0, 0, 0};
  auto ulong = [&](uint32_t v) {
    while (m.size() % 4) m.push_back(0);
    // Lowest octet first, to match the flag in the header.
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  ulong(7);                      // request id
  // A two-octet address kind, 0 for a plain object key. It ends at offset 18, so the next ulong()
  // pads to 20.
  m.push_back(0); m.push_back(0);  // KeyAddr
  ulong(static_cast<uint32_t>(key.size()));
  m.insert(m.end(), key.begin(), key.end());
  // The size leaves out the 12-octet header. For "Bank" the message is 28 octets long and the size
  // 16.
  uint32_t size = static_cast<uint32_t>(m.size() - 12);
  // Copied in the machine's own byte order, which agrees with the header's flag on a little-endian
  // host.
  std::memcpy(&m[8], &size, 4);
  EXPECT_EQ(::write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
  // The 12-octet header, the request id and the locate status, which starts at offset 16.
  unsigned char reply[20] = {0};
  size_t got = 0;
  // A read on a TCP socket may deliver only part of the reply. A closed connection or an error
  // ends the loop early, and the check on `got` reports it.
  while (got < sizeof reply) {
    ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(got, sizeof reply);
  EXPECT_EQ(reply[7], 4) << "a LocateReply";
  uint32_t status;
  std::memcpy(&status, reply + 16, 4);
  return status;
}

TEST_F(NamingUrls, PlainKeysReachTheirObjectAndAnswerLocateRequests) {
  reqtest::PingServant servant;
  CORBA::Object_var ref = activate(&servant);
  CORBA::Environment env;
  orb_->register_object_key("Bank", ref, env);
  unsigned own = own_port();
  // Through this ORB's own endpoint text (served here) and through another
  // text for it (a TCP connection to ourselves).
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string url = std::string("corbaloc::") + host + ":" + std::to_string(own) + "/Bank";
    CORBA::Object_var obj = orb_->string_to_object(url.c_str(), env);
    EXPECT_FALSE(obj->_non_existent(env));
  }
  // The locate status tells whether the key is known without any operation being invoked.
  EXPECT_EQ(locate(own, "Bank"), 1u) << "OBJECT_HERE";
  EXPECT_EQ(locate(own, "NoSuchKey"), 0u) << "UNKNOWN_OBJECT";

  // Withdrawn, the key reaches nothing.
  orb_->unregister_object_key("Bank", env);
  EXPECT_EQ(locate(own, "Bank"), 0u);
  std::string url = "corbaloc::localhost:" + std::to_string(own) + "/Bank";
  CORBA::Object_var obj = orb_->string_to_object(url.c_str(), env);
  // The URL still parses once the key is gone; the failure comes only when the object is called.
  EXPECT_THROW(obj->_non_existent(env), CORBA::StExcep::OBJECT_NOT_EXIST);

  // Each pair spoils one argument: an empty key with a good reference, then a good key with a nil
  // one. The cast gives both pairs the same type, which the list needs.
  for (auto bad : {std::make_pair("", ref.in()), std::make_pair("k", static_cast<CORBA::Object*>(nullptr))})
    EXPECT_THROW(orb_->register_object_key(bad.first, bad.second, env), CORBA::StExcep::BAD_PARAM);
  CORBA::Object_var remote = orb_->string_to_object("corbaloc::example.com/x", env);
  // A plain key can stand only for an object of this process, so a reference to another host is
  // refused.
  EXPECT_THROW(orb_->register_object_key("k", remote, env), CORBA::StExcep::BAD_PARAM);
  deactivate_all();
}

// A naming context of this process: "resolve" on a one-entry table, the
// name's components as it received them noted, NotFound for other names.
class FakeContext : public PortableServer::ServantBase {
 public:
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override {
    CORBA_Environment cenv{};
    char* op = server_CORBA_ServerRequest_operation(request->get_ref(), &cenv);
    bool resolve = op && std::strcmp(op, "resolve") == 0;
    CORBA_free(op);
    // Other operations, such as the _non_existent call made on the context itself, are left to the
    // base class. `op` is already freed at this point.
    if (!resolve) return PortableServer::ServantBase::invoke(request, env);
    void* req = server_CORBA_ServerRequest_request(request->get_ref(), &cenv);
    CDR* cdr = nullptr;
    // One stream serves both directions: the name is read from it, and after the reply header is
    // encoded the same calls write the results. The arguments must therefore be read completely
    // first.
    WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
    uint32_t n = 0;
    WZ_cdr_unsigned_long(cdr, &n);
    std::string seen;
    // The limit keeps a wrong count from running the loop for long; the names used in these tests
    // have at most three components.
    for (uint32_t i = 0; i < n && i < 16; ++i) {
      char *id = nullptr, *kind = nullptr;
      WZ_cdr_string(cdr, &id);
      WZ_cdr_string(cdr, &kind);
      // Components are written as "id,kind" and joined by '|', so a name with ids "a" and "b" and
      // no kinds becomes "a,|b,".
      seen += std::string(i ? "|" : "") + id + "," + kind;
      CORBA_free(id);
      CORBA_free(kind);
    }
    // Noted before the lookup, so a name that was not found can be checked as well.
    last = seen;
    if (seen == bound_name) {
      // Reply status 0 means no exception; the result, the bound object's reference, follows it.
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);
      void* r = bound->get_ref();
      WZ_cdr_object(cdr, &r);
    } else {
      CORBA_Environment ex{};
      WZ_set_user_exception(&ex, "IDL:omg.org/CosNaming/NamingContext/NotFound:1.0");
      // Reply status 1 announces a user exception: its repository id comes next, then its members
      // in order.
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 1);
      WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(req, &ex);
      // The members of NotFound: the reason, as an enum value, and the rest of the name, sent as a
      // sequence of length 0.
      uint32_t why = 0, none = 0;
      WZ_cdr_unsigned_long(cdr, &why);
      WZ_cdr_unsigned_long(cdr, &none);
    }
    return 1;
  }
  // The one name this context knows, in the "id,kind|..." form that invoke() builds.
  std::string bound_name;
  // Borrowed, not owned: the test's own _var has to keep the reference alive while requests may
  // come in.
  CORBA::Object* bound = nullptr;
  std::string last;
};

TEST_F(NamingUrls, CorbanameResolvesItsNameInTheContext) {
  FakeContext context;
  reqtest::PingServant target;
  CORBA::Object_var target_ref = activate(&target);
  CORBA::Object_var context_ref = activate(&context);
  context.bound = target_ref.in();
  context.bound_name = "bank,|branch.1,east|a/b,";
  CORBA::Environment env;
  orb_->register_object_key("NameService", context_ref, env);
  std::string at = "corbaname::localhost:" + std::to_string(own_port());
  // %5c decodes to a backslash, which takes the special meaning from the character after it. So
  // "branch%5c.1.east" is id "branch.1" with kind "east", and "a%5c/b" is the single id "a/b". The
  // result is the three components of bound_name.
  const char* name = "#bank/branch%5c.1.east/a%5c/b";

  // The name is resolved inside string_to_object, by a "resolve" request to the context, so what
  // comes back is the target and not the context.
  CORBA::Object_var found = orb_->string_to_object((at + name).c_str(), env);
  EXPECT_EQ(context.last, context.bound_name);
  EXPECT_FALSE(found->_non_existent(env));
  EXPECT_TRUE(found->_is_equivalent(target_ref));
  // The same context under another key, and through rir.
  orb_->register_object_key("Other", context_ref, env);
  found = orb_->string_to_object((at + "/Other" + name).c_str(), env);
  EXPECT_TRUE(found->_is_equivalent(target_ref));
  // Makes rir: lead to this context. A name already taken is refused with InvalidName, so no other
  // test in the process may register NameService.
  orb_->register_initial_reference("NameService", context_ref, env);
  found = orb_->string_to_object((std::string("corbaname:rir:") + name).c_str(), env);
  EXPECT_TRUE(found->_is_equivalent(target_ref));
  // No name: the context itself.
  found = orb_->string_to_object(at.c_str(), env);
  EXPECT_FALSE(found->_non_existent(env));
  // A corbaname URL without a key uses "NameService".
  EXPECT_EQ(profiles_of(orb_, found).key, "NameService");
  // A name not bound.
  EXPECT_THROW(orb_->string_to_object((at + "#bank/nothing").c_str(), env),
               CORBA::StExcep::OBJECT_NOT_EXIST);
  // The request did reach the context, which answered NotFound; string_to_object turns that into
  // OBJECT_NOT_EXIST.
  EXPECT_EQ(context.last, "bank,|nothing,");
  // Both keys go before the servants are deactivated, as they refer to the context, which ends
  // with this test.
  orb_->unregister_object_key("NameService", env);
  orb_->unregister_object_key("Other", env);
  deactivate_all();
}

}  // namespace
