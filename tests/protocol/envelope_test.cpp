/*
 * Exercises the envelope codec from both ends: hand-written JSON goes through Decode, and
 * constructed envelopes go through Encode and are compared with exact text or decoded again. Later
 * tests cover the conversions between Error and RPCError, then CheckResponse, which turns a
 * reply's text into a payload or an error. The last test covers the nesting scan that guards
 * parsing. Many tests are tables whose rows share one loop, and the error wording is compared
 * literally, so changing a message in the library breaks rows here.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "protocol/envelope.hpp"
#include "protocol/text.hpp"

using namespace quornale;
using namespace quornale::protocol;

namespace {

// Pins the time so that "ts" is always 1700000000123 and the encoded text can be compared byte for
// byte.
Clock FixedClock() {
  return [] { return FromMillis(1700000000123); };
}

}  // namespace

// Separates two kinds of failure: a member that is absent gets its own exact message, while
// malformed JSON or a wrong type gets some other message. With several members absent, v is
// reported before id and id before type, so "{}" yields "missing v".
TEST(EnvelopeDecode, PresenceChecksAndParserErrors) {
  struct Case {
    std::string text;
    std::string error;  // exact error, or "*" for "some parser/type error"
  } cases[] = {
      {"{}", "missing v"},
      {R"({"id":"a","type":"t"})", "missing v"},
      {R"({"v":1})", "missing id"},
      {R"({"v":1,"type":"t"})", "missing id"},
      {R"({"v":1,"id":"a"})", "missing type"},
      {R"({"V":1,"id":"a","type":"t"})", "missing v"},  // names match exactly
      {"[]", "*"},
      {"[{\"v\":1,\"id\":\"a\",\"type\":\"t\"}]", "*"},
      {"not json", "*"},
      {"", "*"},
      {"null", "*"},
      {"\"text\"", "*"},
      {R"({"v":1,"id":"a","type":"t")", "*"},     // truncated
      {R"({"v":1,"id":"a","type":"t"} x)", "*"},  // trailing bytes
      {R"({"v":"1","id":"a","type":"t"})", "*"},
      {R"({"v":1.5,"id":"a","type":"t"})", "*"},
      {R"({"v":1e400,"id":"a","type":"t"})", "*"},
      {R"({"v":18446744073709551616,"id":"a","type":"t"})", "*"},
      {R"({"v":9223372036854775808,"id":"a","type":"t"})", "*"},
      {R"({"v":1,"id":7,"type":"t"})", "*"},
      {R"({"v":1,"id":"a","type":["t"]})", "*"},
      {R"({"v":1,"id":"a","type":"t","ts":"now"})", "*"},
      {R"({"v":1,"id":"a","type":"t","ok":"true"})", "*"},
      {R"({"v":1,"id":"a","type":"t","error":"bad"})", "*"},
      {R"({"v":1,"id":"a","type":"t","error":{"code":1}})", "*"},
      {"{\"v\":1,\"id\":\"\xff\xfe\",\"type\":\"t\"}", "*"},  // invalid UTF-8
      {"{\"v\":1,\"id\":\"\xc0\xaf\",\"type\":\"t\"}", "*"},  // overlong encoding
      {R"({"v":1,"id":"\ud800","type":"t"})", "*"},           // lone surrogate escape
      {R"({"v":1,"id":"a","type":"t","payload":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "*"},
  };
  // The numeric rows sit just past what a signed 64-bit value can hold: 9223372036854775808 is one
  // above its maximum. The 5000-deep payload is balanced JSON, so nesting is the one thing wrong
  // with it.
  for (const auto& c : cases) {
    auto env = Decode(c.text);
    ASSERT_FALSE(env.has_value()) << c.text.substr(0, 80);
    if (c.error != "*") {
      EXPECT_EQ(env.error().Text(), c.error) << c.text;
    } else {
      // A "*" row leaves the wording open but must not be mistaken for an absent member. For
      // example, an id of 7 is present with the wrong type, so "missing id" would mislead whoever
      // reads the error.
      for (const char* presence : {"missing v", "missing id", "missing type"}) {
        EXPECT_NE(env.error().Text(), presence) << c.text.substr(0, 80);
      }
      EXPECT_FALSE(env.error().Text().empty());
    }
  }
}

// The presence check looks for the member, not for a usable value, so an explicit null passes it
// and leaves the field at its default: 0 for v and empty text for id and type.
TEST(EnvelopeDecode, NullsCountAsPresentAndUnknownMembersAreIgnored) {
  auto env = Decode(R"({"v":null,"id":null,"type":null,"extra":{"x":[1,2]},"ts":1700000000000})");
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->v, 0);
  EXPECT_EQ(env->id, "");
  EXPECT_EQ(env->type, "");
  EXPECT_EQ(env->ts, 1700000000000);
  EXPECT_TRUE(env->payload.empty());
  EXPECT_FALSE(env->ok.has_value());
  EXPECT_FALSE(env->error.has_value());

  // Whole envelopes are compared, so an unknown member must leave no trace in any field that takes
  // part in equality.
  auto plain = Decode(R"({"v":1,"id":"a","type":"t"})");
  auto extra = Decode(R"({"v":1,"id":"a","unknown":true,"type":"t"})");
  ASSERT_TRUE(plain && extra);
  EXPECT_EQ(*plain, *extra);
}

// The payload and the error's data come back as JSON text rather than parsed values, so callers
// parse them when needed. The optional ok is checked for presence first, because a present false
// means something different from an absent ok.
TEST(EnvelopeDecode, KeepsPayloadAndErrorData) {
  auto env = Decode(R"({"v":1,"id":"r","type":"response","ts":5,"payload":{"a":[1,"x"]},"ok":false,)"
                    R"("error":{"code":"RATE_LIMITED","message":"slow down","data":{"retry":3}}})");
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->payload, R"({"a":[1,"x"]})");
  ASSERT_TRUE(env->ok.has_value());
  EXPECT_FALSE(*env->ok);
  ASSERT_TRUE(env->error.has_value());
  EXPECT_EQ(env->error->code, "RATE_LIMITED");
  EXPECT_EQ(env->error->message, "slow down");
  EXPECT_EQ(env->error->data, R"({"retry":3})");
  EXPECT_EQ(env->ErrorText(), "RATE_LIMITED: slow down");
}

TEST(EnvelopeEncode, MembersInDeclaredOrderAndOptionalOnesLeftOut) {
  // The keys go in as zeta, then alpha, which is not alphabetical. The expected text keeps that
  // order, so a switch to a JSON type that sorts its keys would fail here.
  OrderedJson payload = OrderedJson::object();
  payload["zeta"] = 1;
  payload["alpha"] = "x";
  auto req = NewRequest("r1", kTypeHello, payload, FixedClock());
  ASSERT_TRUE(req);
  auto text = Encode(*req);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"v":1,"id":"r1","type":"device.hello","ts":1700000000123,"payload":{"zeta":1,"alpha":"x"}})");

  // With no payload given, the member is left out entirely instead of being written as null or {}.
  auto ok = NewOKResponse("r1", std::nullopt, FixedClock());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*Encode(*ok), R"({"v":1,"id":"r1","type":"response","ts":1700000000123,"ok":true})");

  // An empty id is still written as "id":"", unlike the optional members, because Decode refuses
  // an envelope whose id is absent. The error's data is empty here and is left out.
  Envelope err = NewErrorResponse("", kCodeInvalidEnvelope, kMsgMalformedEnvelope, FixedClock());
  EXPECT_EQ(*Encode(err), R"({"v":1,"id":"","type":"response","ts":1700000000123,"ok":false,)"
                          R"("error":{"code":"INVALID_ENVELOPE","message":"malformed envelope"}})");
}

TEST(EnvelopeEncode, RoundTripsAndUsesMillisecondTimestamps) {
  OrderedJson payload = {{"transferId", "t"}, {"manifestSha256", "d"}};
  // No clock is passed, so the default one supplies the time. The digit count then catches a slip
  // in units: present-day seconds have 10 digits and microseconds have 16.
  auto req = NewRequest(NewUUIDv4(), kTypeStatus, payload);
  ASSERT_TRUE(req);
  EXPECT_EQ(std::to_string(req->ts).size(), 13u);  // milliseconds of a present-day clock
  auto text = Encode(*req);
  ASSERT_TRUE(text);
  auto back = Decode(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->id, req->id);
  EXPECT_EQ(back->type, req->type);
  EXPECT_EQ(back->ts, req->ts);
  // Compares parsed values, so a harmless difference in spacing or member order would not fail the
  // round trip.
  EXPECT_EQ(ParseJson(back->payload).value(), ParseJson(req->payload).value());
}

// Bytes that are not UTF-8 cannot be written as JSON, and the constructors report this as an error
// value when the envelope is built.
TEST(EnvelopeEncode, RefusesPayloadsThatAreNotEncodable) {
  OrderedJson bad = {{"name", std::string("\xff\xfe")}};
  EXPECT_FALSE(NewRequest("a", kTypeOffer, bad));
  EXPECT_FALSE(NewOKResponse("a", bad));
  Envelope env = NewErrorResponse("a", kCodeInternalError, "x");
  // Setting the field directly bypasses the constructors, so Encode has to check the payload text
  // itself before placing it in the output.
  env.payload = "{not json";
  EXPECT_FALSE(Encode(env));
}

TEST(RPCErrorTest, TextFormAndConversions) {
  RPCError e{kCodePermissionDenied, kMsgTemporaryPermissionDenied, {}};
  EXPECT_EQ(e.Text(), "PERMISSION_DENIED: Temporary transfer permission denied");
  // Wrap adds context to the error, yet From still recovers the original code and message without
  // the "status" prefix. A plain error carries no code, so From returns nothing for it.
  Error err = e.ToError().Wrap("status");
  auto back = RPCError::From(err);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, kCodePermissionDenied);
  EXPECT_EQ(back->message, kMsgTemporaryPermissionDenied);
  EXPECT_FALSE(RPCError::From(Error::Plain("disk full")));

  // An error that already carries a code keeps it in both conversions. A plain one needs a
  // fallback, and that differs by use: "boom" becomes INTERNAL_ERROR in an ordinary response but
  // PERMISSION_DENIED in a hello response.
  struct Case {
    Error err;
    RPCError response, hello;
  } cases[] = {
      {Error::Rpc(kCodeRateLimited, kMsgSessionCapacity).Wrap("hello"),
       {kCodeRateLimited, kMsgSessionCapacity, {}},
       {kCodeRateLimited, kMsgSessionCapacity, {}}},
      {Error::Plain("boom"), {kCodeInternalError, "boom", {}}, {kCodePermissionDenied, "boom", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToResponseError(c.err), c.response);
    EXPECT_EQ(ToHelloResponseError(c.err), c.hello);
  }
}

// The version, id and type must match before the outcome is looked at, so a reply to another
// request is refused even when it says ok. An absent ok counts as a rejection, and a missing
// payload on success yields empty text.
TEST(CheckResponseTest, AcceptsOnlyMatchingResponses) {
  struct Case {
    std::string text;
    std::string want;  // payload, or the error text prefixed by "!"
  } cases[] = {
      {R"({"v":1,"id":"q","type":"response","ok":true,"payload":{"state":"X"}})", R"({"state":"X"})"},
      {R"({"v":1,"id":"q","type":"response","ok":true})", ""},
      {R"({"v":1,"id":"q","type":"response","ok":false,"error":{"code":"RATE_LIMITED","message":"m"}})",
       "!RATE_LIMITED: m"},
      {R"({"v":1,"id":"q","type":"response","ok":false})", "!receiver rejected request"},
      {R"({"v":1,"id":"q","type":"response"})", "!receiver rejected request"},
      {R"({"v":2,"id":"q","type":"response","ok":true})", "!invalid QBP response envelope"},
      {R"({"v":1,"id":"other","type":"response","ok":true})", "!invalid QBP response envelope"},
      {R"({"v":1,"id":"q","type":"file.offer","ok":true})", "!invalid QBP response envelope"},
      {"garbage", "!invalid QBP response envelope"},
  };
  for (const auto& c : cases) {
    auto r = CheckResponse(c.text, "q");
    // The "!" marks a row that expects an error and is stripped before comparing. No payload in
    // the table starts with it.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.want.substr(1)) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
  // Here ok is absent but an error object is present. The code must survive as an RPC code, not
  // just inside the message text, so callers can branch on it.
  auto rpc = CheckResponse(
      R"({"v":1,"id":"q","type":"response","error":{"code":"UNAUTHORIZED","message":"m"}})", "q");
  ASSERT_FALSE(rpc);
  EXPECT_TRUE(rpc.error().HasRpcCode(kCodeUnauthorized));
}

// The limit is the deepest nesting still allowed: "[[[]]]" passes at 3 and is refused at 2.
// Brackets inside strings must not count, which means following escapes: after "\\" the string has
// ended, so the brackets behind it count again.
TEST(JsonNesting, PreScanCountsOnlyStructure) {
  struct Case {
    std::string text;
    size_t limit;
    bool deeper;
  } cases[] = {
      {"[[[]]]", 3, false},
      {"[[[]]]", 2, true},
      {R"(["[[[[[[", {"a":"{{{{"}])", 2, false},
      {R"(["\"[[[[", "\\", [[1]]])", 3, false},
      {R"(["\"[[[[", "\\", [[1]]])", 2, true},
      {R"({"a":{"b":{"c":1}}})", 3, false},
      {"]]]][[", 2, false},  // malformed text is left to the parser
  };
  for (const auto& c : cases) EXPECT_EQ(detail::NestsDeeperThan(c.text, c.limit), c.deeper) << c.text;
  // A megabyte of nesting is refused before any parsing.
  std::string deep =
      R"({"v":1,"id":"a","type":"t","payload":)" + std::string(500000, '[') + std::string(500000, ']') + "}";
  // The "too deep" wording shows that the scan refused the text. The brackets balance, so a parser
  // without a depth limit would accept them and might exhaust the stack.
  auto env = Decode(deep);
  ASSERT_FALSE(env);
  EXPECT_NE(env.error().Text().find("too deep"), std::string::npos);
}
