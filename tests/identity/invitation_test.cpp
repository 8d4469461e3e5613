// Invitation texts: the writer's exact form and every reader check with its message.
#include "identity/invitation.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace quornale::identity {
namespace {

// Both values are 64 lowercase hex characters, the form the writer and the reader accept. Cases
// that expect a credential error change the case or length of one of them, so the rest of such a
// text can stay valid.
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kTok = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// An invitation text around a raw JSON payload, as a foreign writer could produce it.
std::string Wrap(const std::string& json) {
  // The false argument leaves out the Base64 padding; with padding the reader would stop at its
  // encoding check before it looked at the JSON.
  return std::string(kInvitationPrefix) + Base64UrlEncode(AsBytes(json), false);
}
// The defaults give a text the reader accepts for a good url, so a case can spoil one field and
// leave the others intact. The arguments are pasted in without JSON escaping and must not hold
// quotes or backslashes. v goes in without quotes, so "2" becomes the JSON number 2.
std::string Wire(const std::string& url, const std::string& cert = kFp, const std::string& tok = kTok,
                 const std::string& v = "1") {
  return Wrap(R"({"v":)" + v + R"(,"url":")" + url + R"(","certificateSHA256":")" + cert +
              R"(","invitation":")" + tok + R"(","expiresAtMillis":1})");
}

TEST(Invitation, WriterProducesTheExactCompactForm) {
  // A fixed clock makes the expiry predictable: 1700000000000 ms plus 120000 ms gives the
  // 1700000120000 expected below, a lifetime of two minutes.
  ManualClock clock(FromMillis(1'700'000'000'000));
  auto text = FormatInvitation("192.168.1.20", 52000, kFp, kTok, clock.AsClock());
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_TRUE(text->starts_with("quornale-guest-v1:"));
  // The prefix "quornale-guest-v1:" is 18 characters long, so the Base64 body starts at index 18.
  std::string body = text->substr(18);
  // A result of npos means that the body holds nothing outside the URL-safe alphabet; a '+', '/'
  // or '=' would be found here.
  EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto raw = Base64UrlDecode(body, false);
  ASSERT_TRUE(raw);
  // Comparing the whole string fixes the key order and the absence of white space as well as the
  // values.
  EXPECT_EQ(std::string(raw->begin(), raw->end()),
            R"({"v":1,"url":"wss://192.168.1.20:52000/ws","certificateSHA256":")" + kFp +
                R"(","invitation":")" + kTok + R"(","expiresAtMillis":1700000120000})");

  // The reader is handed no clock, so an expiry derived from the fixed time above does not affect
  // this parse.
  auto parsed = ParseInvitation(*text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Host, "192.168.1.20");
  EXPECT_EQ(parsed->Port, 52000);
  EXPECT_EQ(parsed->URL, "wss://192.168.1.20:52000/ws");
  EXPECT_EQ(parsed->CertificateSHA256, kFp);
  EXPECT_EQ(parsed->Invitation, kTok);
}

TEST(Invitation, IPv6HostsAreBracketed) {
  auto text = FormatInvitation("fd00::5", 4000, kFp, kTok);
  ASSERT_TRUE(text);
  auto parsed = ParseInvitation(*text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The brackets keep the colons of the address apart from the one before the port. They belong to
  // the URL alone: Host comes back without them.
  EXPECT_EQ(parsed->URL, "wss://[fd00::5]:4000/ws");
  EXPECT_EQ(parsed->Host, "fd00::5");
  EXPECT_EQ(parsed->Port, 4000);
}

TEST(Invitation, WriterErrors) {
  struct Case {
    std::string host;
    int port;
    std::string cert, token, want;
  };
  const std::string hostErr = "invalid host or port for invitation";
  const std::string credErr = "invalid certificate pin or token";
  std::string upper = kFp;
  // 'A' is still a hex digit, so this pin is wrong in its case and nothing else.
  upper[0] = 'A';
  // The last case breaks host, port, pin and token at once and expects the host message, which
  // shows that host and port are checked before the credentials. A host of spaces and tabs counts
  // as empty.
  for (const Case& c : {Case{"10.0.0.1", 0, kFp, kTok, hostErr}, Case{"10.0.0.1", 65536, kFp, kTok, hostErr},
                        Case{"  \t", 4000, kFp, kTok, hostErr}, Case{"", 4000, kFp, kTok, hostErr},
                        Case{"10.0.0.1", 4000, upper, kTok, credErr},
                        Case{"10.0.0.1", 4000, kFp, "abc", credErr}, Case{"", 0, "x", "y", hostErr}}) {
    auto r = FormatInvitation(c.host, c.port, c.cert, c.token);
    ASSERT_FALSE(r) << c.host << ":" << c.port;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Ports 1 and 65535 are the two ends of the accepted range; 0 and 65536, just outside it, are
  // refused above.
  EXPECT_TRUE(FormatInvitation("10.0.0.1", 65535, kFp, kTok));
  EXPECT_TRUE(FormatInvitation("10.0.0.1", 1, kFp, kTok));
}

TEST(Invitation, SurroundingWhiteSpaceIsIgnoredAndExpiryIsNotExamined) {
  std::string text = Wire("wss://10.1.2.3:4000/ws");  // expiresAtMillis 1: long past
  // The bytes C2 A0 are a no-break space in UTF-8, so the trimming has to go beyond ASCII white
  // space.
  for (const std::string& t : {text, text + "\n", "  " + text + "\r\n", "\xC2\xA0" + text + " "}) {
    auto parsed = ParseInvitation(t);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->Host, "10.1.2.3");
    EXPECT_EQ(parsed->Port, 4000);
  }
}

TEST(Invitation, ReaderChecksInOrder) {
  std::string upperFp = kFp;
  upperFp[3] = 'F';
  // 18 prefix characters and 4079 letters make 4097, one more than 4096. The letters are valid
  // Base64 characters, so the refusal comes from the length and not from the alphabet. The
  // assertion below guards this sum should the prefix change.
  std::string longText = std::string(kInvitationPrefix) + std::string(4096 - 18 + 1, 'A');
  ASSERT_EQ(longText.size(), 4097u);
  std::string valid = Wire("wss://10.0.0.2:4000/ws");
  struct Case {
    std::string text;
    std::string want;  // empty = accepted
  };
  // The cases run broadly from length and prefix through encoding, Base64, payload, version,
  // endpoint and port to credentials. A lone "A" passes the alphabet check but carries 6 bits, too
  // few for a byte. A v of the wrong type, 1.0 included, is a payload error, while a missing v or
  // a null document is a version error. An empty host is reported as a port error. The last case
  // shows that unknown keys and a missing expiresAtMillis are accepted.
  std::vector<Case> cases = {
      {longText, "invalid connection code"},
      {"Quornale-Guest-v1:" + valid.substr(18), "invalid connection code"},
      {"hello", "invalid connection code"},
      {"quornale-guest-v1:", "invalid connection code encoding"},
      {valid + "=", "invalid connection code encoding"},
      {Wrap(R"({"v":1})").append("=="), "invalid connection code encoding"},
      {"quornale-guest-v1:abc+def", "invalid connection code encoding"},
      {"quornale-guest-v1:abc def", "invalid connection code encoding"},
      {"quornale-guest-v1:A", "invalid connection code base64"},
      {Wrap("not json"), "invalid connection code payload"},
      {Wrap("[1,2]"), "invalid connection code payload"},
      {Wrap(R"({"v":"1"})"), "invalid connection code payload"},
      {Wrap(R"({"v":1,"url":5})"), "invalid connection code payload"},
      {Wrap(R"({"v":1.0})"), "invalid connection code payload"},
      {Wrap(R"({"v":18446744073709551615})"), "invalid connection code payload"},
      {Wrap("null"), "unsupported connection code version"},
      {Wrap(R"({"v":1} extra)"), "invalid connection code payload"},
      {Wrap("{}"), "unsupported connection code version"},
      {Wire("wss://10.0.0.2:4000/ws", kFp, kTok, "2"), "unsupported connection code version"},
      {Wire("wss://192.168.1.20:52000/ws?x=1"), "invalid connection code endpoint"},
      {Wire("ws://192.168.1.20:52000/ws"), "invalid connection code endpoint"},
      {Wire("https://192.168.1.20:52000/ws"), "invalid connection code endpoint"},
      {Wire("wss://192.168.1.20:52000/ws#frag"), "invalid connection code endpoint"},
      {Wire("wss://user@192.168.1.20:52000/ws"), "invalid connection code endpoint"},
      {Wire("wss://192.168.1.20:52000/file"), "invalid connection code endpoint"},
      {Wire("wss://192.168.1.20:52000/ws/"), "invalid connection code endpoint"},
      {Wire("wss://192.168.1.20:52000"), "invalid connection code endpoint"},
      {Wire("wss://192.168.1.20:abc/ws"), "invalid connection code endpoint"},
      {Wire("wss:192.168.1.20:52000/ws"), "invalid connection code endpoint"},
      {Wire(""), "invalid connection code endpoint"},
      {Wire("wss://192.168.1.20/ws"), "invalid connection code port"},
      {Wire("wss://192.168.1.20:/ws"), "invalid connection code port"},
      {Wire("wss://192.168.1.20:0/ws"), "invalid connection code port"},
      {Wire("wss://192.168.1.20:65536/ws"), "invalid connection code port"},
      {Wire("wss://:4000/ws"), "invalid connection code port"},
      {Wire("wss://[fd00::5]/ws"), "invalid connection code port"},
      {Wire("wss://10.0.0.2:4000/ws", upperFp), "invalid connection code credentials"},
      {Wire("wss://10.0.0.2:4000/ws", kFp, kTok.substr(1)), "invalid connection code credentials"},
      {Wrap(R"({"v":1,"url":"wss://10.0.0.2:4000/ws","certificateSHA256":")" + kFp + R"("})"),
       "invalid connection code credentials"},
      {Wire("WSS://192.168.1.20:52000/ws"), ""},
      {Wire("wss://[fd00::5]:4000/ws"), ""},
      {Wire("wss://host.local:65535/ws"), ""},
      {Wrap(R"({"v":1,"url":"wss://10.0.0.2:4000/ws","certificateSHA256":")" + kFp + R"(","invitation":")" +
            kTok + R"(","extra":{"a":[1]}})"),
       ""},
  };
  for (const Case& c : cases) {
    auto r = ParseInvitation(c.text);
    if (c.want.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // an accepted result.
      EXPECT_TRUE(r) << c.text << " -> " << r.error().Text();
    } else {
      // This has to be an ASSERT, because the next line reads error(), which needs a failed
      // result.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.want) << c.text;
    }
  }
  // The table shows just that an uppercase scheme is accepted; this parse also checks that URL is
  // not rewritten in lowercase.
  auto upperScheme = ParseInvitation(Wire("WSS://192.168.1.20:52000/ws"));
  ASSERT_TRUE(upperScheme);
  EXPECT_EQ(upperScheme->URL, "WSS://192.168.1.20:52000/ws");  // the address text as written
}

}  // namespace
}  // namespace quornale::identity
