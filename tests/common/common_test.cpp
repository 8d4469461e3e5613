#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"

using namespace quornale;

TEST(Error, WrapKeepsKindAndRpcCodeReachable) {
  Error rpc = Error::Rpc("RATE_LIMITED", "too many requests");
  EXPECT_EQ(rpc.Text(), "RATE_LIMITED: too many requests");
  Error wrapped = rpc.Wrap("offer").Wrap("send");
  EXPECT_EQ(wrapped.Text(), "send: offer: RATE_LIMITED: too many requests");
  EXPECT_TRUE(wrapped.HasRpcCode("RATE_LIMITED"));
  EXPECT_FALSE(wrapped.HasRpcCode("BAD_REQUEST"));
  ASSERT_NE(wrapped.FindRpc(), nullptr);
  EXPECT_EQ(wrapped.FindRpc()->message(), "too many requests");
  EXPECT_FALSE(wrapped.IsCancelled());
  EXPECT_TRUE(Error::Cancelled().Wrap("x").IsCancelled());
  EXPECT_TRUE(Error::DeadlineExceeded().WithCause("timed out").IsDeadlineExceeded());
  EXPECT_EQ(Error::Os(ENOSPC, "write").FindOsError(), ENOSPC);
}

TEST(Encoding, HexRoundTripAndStrictness) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), b);
  for (const char* bad : {"0", "0g", "zz", "00 "}) EXPECT_FALSE(HexDecode(bad)) << bad;
  EXPECT_TRUE(IsLowerHex("00abff", 6));
  EXPECT_FALSE(IsLowerHex("00ABFF", 6));
  EXPECT_FALSE(IsLowerHex("00ab", 6));
}

TEST(Encoding, Base64Variants) {
  struct Case {
    std::string raw, std, urlPad, urlRaw;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    Bytes raw(c.raw.begin(), c.raw.end());
    EXPECT_EQ(Base64Encode(raw), c.std);
    EXPECT_EQ(Base64UrlEncode(raw, true), c.urlPad);
    EXPECT_EQ(Base64UrlEncode(raw, false), c.urlRaw);
    EXPECT_EQ(Base64Decode(c.std), raw);
    EXPECT_EQ(Base64UrlDecode(c.urlPad, true), raw);
    EXPECT_EQ(Base64UrlDecode(c.urlRaw, false), raw);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "-_8=", "Zm9v\n", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(Base64UrlDecode("Zg==", false));
  EXPECT_FALSE(Base64UrlDecode("Z", false));
}

TEST(Encoding, Utf8Validation) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (std::string bad : {std::string("\xc3"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                          std::string("\xf4\x90\x80\x80"), std::string("\xff"), std::string("a\x80")}) {
    EXPECT_FALSE(IsValidUtf8(bad));
  }
}

TEST(Random, UuidShape) {
  std::string a = NewUUIDv4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, NewUUIDv4());
  EXPECT_TRUE(IsLowerHex(NewToken(), 64));
}

TEST(Sha256, StreamingMatchesOneShot) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Json, ParseRefusesBadInputWithoutThrowing) {
  EXPECT_TRUE(ParseJson(R"({"a":[1,2,{"b":null}]})"));
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseJson(deep));
  EXPECT_FALSE(ParseJson(std::string(70, '[') + std::string(70, ']')));
  for (std::string bad : {std::string("{"), std::string("{\"a\":1} x"), std::string("\"\xff\""),
                          std::string("// c\n{}"), std::string()}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
  Json j = *ParseJson(R"({"s":"x","i":5,"b":true,"big":18446744073709551615,"f":1.5})");
  EXPECT_EQ(JsonString(j, "s"), "x");
  EXPECT_EQ(JsonString(j, "i"), std::nullopt);
  EXPECT_EQ(JsonInt(j, "i"), 5);
  EXPECT_EQ(JsonInt(j, "big"), std::nullopt);
  EXPECT_EQ(JsonInt(j, "f"), std::nullopt);
  EXPECT_EQ(JsonBoolOr(j, "missing", true), true);
  OrderedJson o;
  o["z"] = 1;
  PutIfNotEmpty(o, "empty", "");
  o["a"] = std::string("bad\xff");
  EXPECT_EQ(DumpJson(o), "{\"z\":1,\"a\":\"bad\xef\xbf\xbd\"}");
}

TEST(Clock, ManualClockAdvances) {
  ManualClock clock;
  Clock c = clock.AsClock();
  int64_t t0 = NowMillis(c);
  clock.Advance(std::chrono::seconds(120));
  EXPECT_EQ(NowMillis(c) - t0, 120000);
  EXPECT_EQ(ToMillis(FromMillis(-5)), -5);
}
