/*
 * Checks the helpers the rest of the program builds on: errors, encodings, random names, hashing,
 * JSON, file limits, clocks, logging and cancellation. The text and encoding tests mostly run
 * tables of inputs through one function. The random, limit and log tests change state shared by
 * the whole process and put it back, because later tests in the same run read it too. The context
 * tests hold a callback open with promises, so that the order of events between threads is fixed
 * and not left to timing.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/limits.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

using namespace quornale;

// Wrap puts its word in front of the text, so the last wrap comes first: "offer", then "send",
// gives "send: offer: ...". Code and kind must survive any such layers, since callers decide by
// them and not by the text.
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
  // WithCause replaces the visible text, yet the error must still count as a passed deadline.
  EXPECT_TRUE(Error::DeadlineExceeded().WithCause("timed out").IsDeadlineExceeded());
  EXPECT_EQ(Error::Os(ENOSPC, "write").FindOsError(), ENOSPC);
}

// Decoding accepts both letter cases, while IsLowerHex also demands lower case and the exact
// length: "00ab" is valid hex but has four digits, not six.
TEST(Encoding, HexRoundTripAndStrictness) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), b);
  // The four inputs are an odd digit count, a bad second digit, no hex digit at all, and an
  // odd-length string with a trailing space.
  for (const char* bad : {"0", "0g", "zz", "00 "}) EXPECT_FALSE(HexDecode(bad)) << bad;
  EXPECT_TRUE(IsLowerHex("00abff", 6));
  EXPECT_FALSE(IsLowerHex("00ABFF", 6));
  EXPECT_FALSE(IsLowerHex("00ab", 6));
}

// The last row picks bytes whose first two groups are 62 and 63, the two values where the
// alphabets differ: fb ff splits into 62, 63, 60, giving "+/8=" in the standard form and "-_8=" in
// the URL form.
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
  // Decoding is strict so that one byte string has one accepted spelling. "Zh==" is refused
  // because h is 33, binary 100001, and its low four bits, which belong to no byte, are not zero;
  // "Zg==" is the accepted form. Data after the padding and line breaks are refused too.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "-_8=", "Zm9v\n", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // The flag must match the input: with padding off, "=" is an error. A single character carries
  // six bits, too few for one byte.
  EXPECT_FALSE(Base64UrlDecode("Zg==", false));
  EXPECT_FALSE(Base64UrlDecode("Z", false));
}

TEST(Encoding, Utf8Validation) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: a lead byte without its continuation, an overlong slash, the surrogate U+D800,
  // U+110000 just above the Unicode range, a byte that UTF-8 does not use, and a continuation byte
  // without a lead.
  for (std::string bad : {std::string("\xc3"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                          std::string("\xf4\x90\x80\x80"), std::string("\xff"), std::string("a\x80")}) {
    EXPECT_FALSE(IsValidUtf8(bad));
  }
}

// In the 36-character form the dashes sit at 8, 13, 18 and 23, so index 14 is the version digit
// and index 19 the variant digit, whose top two bits are 10: 8, 9, a or b.
TEST(Random, UuidShape) {
  std::string a = NewUUIDv4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, NewUUIDv4());
  EXPECT_TRUE(IsLowerHex(NewToken().value(), 64));
}

// Feeding "ab" and then "c" must give the digest of "abc", so callers may split their data
// anywhere. The fixed digests tie both ways to the standard, as they could otherwise agree and
// both be wrong.
TEST(Sha256, StreamingMatchesOneShot) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Different lengths compare as unequal, even when one value is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Json, ParseRefusesBadInputWithoutThrowing) {
  EXPECT_TRUE(ParseJson(R"({"a":[1,2,{"b":null}]})"));
  // Nesting this deep could exhaust the stack of a recursive parser, so it has to come back as a
  // failed parse and not as a crash.
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseJson(deep));
  // These brackets are balanced, so depth alone is the reason for refusal: 70 levels are too many,
  // while the three levels above pass.
  EXPECT_FALSE(ParseJson(std::string(70, '[') + std::string(70, ']')));
  // Cut-off input, text after the value, invalid UTF-8 inside a string, a comment and empty input
  // all fail to parse.
  for (std::string bad : {std::string("{"), std::string("{\"a\":1} x"), std::string("\"\xff\""),
                          std::string("// c\n{}"), std::string()}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
  Json j = *ParseJson(R"({"s":"x","i":5,"b":true,"big":18446744073709551615,"f":1.5})");
  EXPECT_EQ(JsonString(j, "s"), "x");
  // The getters do not convert: a number asked for as a string gives nullopt, as does an integer
  // beyond int64_t (here 2^64 - 1) or one with a fraction.
  EXPECT_EQ(JsonString(j, "i"), std::nullopt);
  EXPECT_EQ(JsonInt(j, "i"), 5);
  EXPECT_EQ(JsonInt(j, "big"), std::nullopt);
  EXPECT_EQ(JsonInt(j, "f"), std::nullopt);
  EXPECT_EQ(JsonBoolOr(j, "missing", true), true);
  OrderedJson o;
  o["z"] = 1;
  // An empty value leaves the key out altogether, so "empty" is missing from the dump. The order
  // stays that of insertion, z before a, and the invalid byte is written as U+FFFD (ef bf bd)
  // where a strict dump would fail.
  PutIfNotEmpty(o, "empty", "");
  o["a"] = std::string("bad\xff");
  EXPECT_EQ(DumpJson(o), "{\"z\":1,\"a\":\"bad\xef\xbf\xbd\"}");
}

// A malformed sequence yields -1 and uses up one byte, after which decoding resumes at the next:
// the three surrogate bytes give three times -1.
TEST(Text, OneDecoderForEveryCaller) {
  struct Case {
    std::string text;
    std::vector<int32_t> want;
  } cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {'a', 0xe9, 0x20ac, 0x1f600}},
      {"\xc0\xaf", {-1, -1}},          // overlong
      {"\xed\xa0\x80", {-1, -1, -1}},  // surrogate
      {"\xf4\x90\x80\x80", {-1, -1, -1, -1}},
      {"\xe2\x82", {-1, -1}},  // truncated
      {"\xff"
       "a",
       {-1, 'a'}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> got;
    // The loop has no increment of its own, because NextCodePoint moves i forward. It must do so
    // on bad input as well, or the loop would not end.
    for (size_t i = 0; i < c.text.size();) got.push_back(NextCodePoint(c.text, i));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The limit counts bytes, and a character that does not fit whole is dropped: two three-byte
// characters cut at 5 leave 3 bytes. A zero or negative limit gives an empty string.
TEST(Text, CutUtf8CutsOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    int64_t max;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"hello", -4, ""},
      {"h\xc3\xa9llo", 2, "h"},                         // é is two bytes
      {"\xe6\x97\xa5\xe6\x9c\xac", 5, "\xe6\x97\xa5"},  // 日本: cut inside the second character
      {"\xe6\x97\xa5\xe6\x9c\xac", 6, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\xf0\x9f\x98\x80x", 4, "\xf0\x9f\x98\x80"},  // emoji kept whole
      {"\xf0\x9f\x98\x80x", 3, ""},
      {"ab\xff\xfe", 3, "ab\xff"},  // stray bytes count as one-byte characters
      {"a\xe6\x97", 2, "a\xe6"},    // a truncated sequence is stray bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUtf8(c.text, c.max), c.want) << c.text << " max " << c.max;
  }
}

TEST(Text, UnicodeTrimAndBlank) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xe3\x80\x80", ""},                              // an ideographic space alone is blank
      {"\xe2\x80\x8a\xe1\x9a\x80 n \xe2\x80\xaf", "n"},  // hair, ogham, narrow no-break
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},                  // zero width space is not white space
      {" \xff ", "\xff"},                                // invalid bytes are text
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
    // Blank means that nothing is left after trimming, so both functions must agree on what white
    // space is; the empty string is blank as well.
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << c.in;
  }
  // The ideographic space is escaped because it would look like an ordinary gap in quoted output.
  EXPECT_EQ(Quote("a\"b\n\xe3\x80\x80"), "\"a\\\"b\\n\\u3000\"");
}

// Secrets must fail when the random source fails, since a guessable token is worse than none.
// Names need only be unique, so they go on without it.
TEST(Random, FailingSourceIsAnErrorForSecretsOnly) {
  // The switch is global, and a failed ASSERT leaves the test early; the destructor turns the
  // source back on for later tests in that case too.
  struct Restore {
    ~Restore() { SetRandomSourceFailingForTest(false); }
  } restore;
  SetRandomSourceFailingForTest(true);
  EXPECT_FALSE(RandomBytes(16).has_value());
  EXPECT_FALSE(NewToken().has_value());
  // Names stay unique and well formed.
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUIDv4();
    EXPECT_EQ(id[14], '4');
    ids.insert(std::move(id));
    ids.insert(RandomHex(8));
  }
  // The set drops duplicates, so 100 UUIDs plus 100 hex names reach 200 only if no two are equal.
  EXPECT_EQ(ids.size(), 200u);
  SetRandomSourceFailingForTest(false);
  ASSERT_TRUE(NewToken().has_value());
  EXPECT_TRUE(IsLowerHex(*NewToken(), 64));
}

TEST(Limits, RaiseFileLimitLiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit may not exceed the hard one, or setrlimit fails, hence the minimum. With a hard
  // limit of 4096 the test lowers the soft one to 256 and expects 4096 back.
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseFileLimit();
  ASSERT_TRUE(raised.has_value()) << raised.error().Text();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, static_cast<rlim_t>(*raised));
  // With an unlimited hard limit the system may allow less, so there only the reported value is
  // compared.
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  EXPECT_GT(now.rlim_cur, low.rlim_cur);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(Clock, SystemClockGivesBothReadings) {
  Clock c = SystemClock();
  const MonoTime m0 = c.Mono();
  // Two readings may fall on the same tick, so equal is allowed and going back is not.
  EXPECT_LE(m0, c.Mono());
  EXPECT_LT(std::chrono::abs(c() - std::chrono::system_clock::now()), std::chrono::seconds(5));
}

// Setting the wall clock back must not disturb measured durations: after a step of minus one hour
// the wall reading moves and Mono stays, while Advance moves Mono.
TEST(Clock, ManualClockStepsTheWallAlone) {
  ManualClock clock;
  Clock c = clock.AsClock();
  const TimePoint w0 = c();
  const MonoTime m0 = c.Mono();
  clock.StepWall(-std::chrono::hours(1));
  EXPECT_EQ(c() - w0, -std::chrono::hours(1));
  EXPECT_EQ(c.Mono(), m0);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(c.Mono() - m0, std::chrono::seconds(10));
  // A clock built from one function reads it for both.
  Clock single([&] { return clock.Now(); });
  EXPECT_EQ(single.Mono().time_since_epoch(), single().time_since_epoch());
}

TEST(Clock, ManualClockAdvances) {
  ManualClock clock;
  Clock c = clock.AsClock();
  int64_t t0 = NowMillis(c);
  clock.Advance(std::chrono::seconds(120));
  EXPECT_EQ(NowMillis(c) - t0, 120000);
  // A time before the epoch must survive the round trip with its sign.
  EXPECT_EQ(ToMillis(FromMillis(-5)), -5);
}

TEST(Log, QuietBelowWarningUntilRaised) {
  // The sink captures this vector by reference, so the previous sink has to be back in place
  // before the test returns.
  std::vector<std::pair<log::Level, std::string>> lines;
  auto previous =
      log::SetSink([&](log::Level level, std::string_view line) { lines.emplace_back(level, line); });
  const log::Level before = log::CurrentLevel();
  log::SetLevel(log::Level::Warning);
  log::Debug("storage", "hidden {}", 1);
  log::Info("storage", "hidden {}", 2);
  log::Warn("receiver", "commit failed: {}", Error::Os(ENOSPC, "write").WithCause("disk write error"));
  log::Error("cli", "gone");
  log::SetLevel(log::Level::Debug);
  log::Debug("storage", "shown {}", 3);
  // Level and sink are restored ahead of the assertions, because a failed ASSERT would skip
  // anything placed after it.
  log::SetLevel(before);
  log::SetSink(std::move(previous));
  // The two "hidden" lines are missing from the count, and the check must be fatal because the
  // lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, log::Level::Warning);
  EXPECT_EQ(lines[0].second, "[warning] receiver: commit failed: disk write error: write: " +
                                 std::string(std::strerror(ENOSPC)) + "\n");
  EXPECT_EQ(lines[1].second, "[error] cli: gone\n");
  EXPECT_EQ(lines[2].second, "[debug] storage: shown 3\n");
}

// Text() of an error with a fixed text hides what lies behind it, so the log uses Detail to add
// the system's reason. For a wrapped error Detail must not append the cause a second time.
TEST(Log, AnErrorIsWrittenWithTheCauseBehindItsFixedText) {
  const Error fixed = Error::Os(EIO, "write item-0.part").WithCause("disk write error");
  EXPECT_EQ(fixed.Text(), "disk write error");
  EXPECT_EQ(log::Detail(fixed), "disk write error: write item-0.part: " + std::string(std::strerror(EIO)));
  // A wrapped text already holds its cause once.
  const Error wrapped = Error::Plain("no space").Wrap("commit");
  EXPECT_EQ(log::Detail(wrapped), "commit: no space");
}

// A remover frees what its callback uses (an eventfd the callback writes, in the code query) as soon
// as RemoveAfterDone returns; a callback already taken to run on the cancelling thread must have
// finished by then.
TEST(Context, RemoveWaitsForACallbackThatIsRunning) {
  auto ctx = Context::Background();
  // entered reports that the callback has begun; release keeps it from finishing until the test
  // allows it.
  std::promise<void> entered, release;
  auto releasedFuture = release.get_future();
  std::atomic<bool> finished{false};
  const uint64_t id = ctx->AfterDone([&] {
    entered.set_value();
    releasedFuture.wait();
    finished = true;
  });
  // Cancel runs the callback on its own thread and stays blocked there until release is set, so it
  // cannot be called from the test's thread.
  std::thread canceller([&] { ctx->Cancel(); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::promise<bool> sawFinished;
  std::thread remover([&] {
    ctx->RemoveAfterDone(id);
    // The flag is read right after the removal returns, so false here would mean that the remover
    // did not wait.
    sawFinished.set_value(finished.load());
  });
  auto removed = sawFinished.get_future();
  // While the callback runs the remover must still be waiting.
  EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(removed.get()) << "RemoveAfterDone returned while its callback was still running";
  remover.join();
  canceller.join();
}

// Waiting for the running callback, as another thread must, would here be a thread waiting for
// itself. Both ids are captured by reference and are set before Cancel, so the callback sees their
// final values.
TEST(Context, RemovingFromInsideACallbackDoesNotWaitForItself) {
  auto ctx = Context::Background();
  uint64_t self = 0, other = 0;
  int ran = 0;
  self = ctx->AfterDone([&] {
    ++ran;
    ctx->RemoveAfterDone(self);
    ctx->RemoveAfterDone(other);  // taken to run after this one: still runs, and nobody waits
  });
  other = ctx->AfterDone([&] { ++ran; });
  ctx->Cancel();
  // Cancel has run both callbacks by the time it returns. The second counts too, although the
  // first removed it, because it was already taken to run.
  EXPECT_EQ(ran, 2);
  // After the end, registering runs at once and removing is a no-op.
  bool late = false;
  ctx->RemoveAfterDone(ctx->AfterDone([&] { late = true; }));
  EXPECT_TRUE(late);
}
