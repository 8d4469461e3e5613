/*
 * Pins the JSON wire format of the protocol payloads. Writers are compared with literal text, so
 * member order and spelling count, and that text must parse back to an equal struct. The hello,
 * reply, grant and file handshake parsers fail on malformed JSON or a wrongly typed member but
 * read a missing one as empty. The binding parser reports no error, and the offer parser names its
 * reason.
 */
#include <gtest/gtest.h>

#include "protocol/messages.hpp"

using namespace quornale;
using namespace quornale::protocol;

TEST(HelloPayload, WriterForms) {
  // Fields are set by position: mode, name, invitation, senderCert, senderTs, senderNonce,
  // senderSig, resume. Reordering the strings in Hello would swap values here without a compile
  // error.
  Hello transfer{kModeTransferOnly, "Alice's Mac", "", "", 0, "", "", true};
  EXPECT_EQ(DumpJson(HelloToJson(transfer)),
            R"({"mode":"transfer-only-v1","name":"Alice's Mac","resume":true})");
  EXPECT_FALSE(transfer.HasProof());

  Hello guest{kModeGuest, "", "tok", "CERT", 1700000000000, "nonce", "sig", false};
  EXPECT_TRUE(guest.HasProof());
  EXPECT_EQ(DumpJson(HelloToJson(guest)),
            R"({"mode":"guest-v1","invitation":"tok","senderCert":"CERT","senderTs":1700000000000,)"
            R"("senderNonce":"nonce","senderSig":"sig"})");
  // Each form leaves out members it does not use. Equality still holds because the parser fills
  // them with the same empty string, 0 or false that the struct began with.
  for (const Hello& h : {transfer, guest}) {
    auto back = ParseHello(DumpJson(HelloToJson(h)));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, h);
  }
}

TEST(HelloPayload, ParserRefusesMalformedPayloads) {
  // Members may be absent, so each complete object here fails on its one bad value. 1.7e12 is
  // whole but written as a float, 99999999999999999999 is above the int64 maximum of about
  // 9.22e18, and 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
  const char* bad[] = {
      "",
      "null",
      "[]",
      "\"hello\"",
      "{\"mode\":",
      R"({"mode":1})",
      R"({"name":{"first":"a"}})",
      R"({"senderTs":"1700000000000"})",
      R"({"senderTs":1.7e12})",
      R"({"senderTs":99999999999999999999})",
      "{\"name\":\"\xc3\x28\"}",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseHello(text)) << text;
  // "resume" is ignored by the receiver, whatever it holds.
  for (const char* text : {R"({"mode":"transfer-only-v1","name":"A","resume":"yes"})",
                           R"({"mode":"transfer-only-v1","name":"A","resume":{"from":3}})",
                           R"({"mode":"transfer-only-v1","name":"A","resume":7})"}) {
    auto h = ParseHello(text);
    ASSERT_TRUE(h) << text;
    EXPECT_EQ(h->name, "A");
    // A resume of the wrong type leaves the flag false, whereas a wrongly typed mode, name or
    // senderTs refuses the whole hello.
    EXPECT_FALSE(h->resume);
  }
  auto minimal = ParseHello(R"({"mode":"guest-v1","invitation":"x","unknown":[1,2],"name":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->mode, kModeGuest);
  EXPECT_EQ(minimal->name, "");
}

// ParseBinding returns a plain Binding, so its caller cannot tell broken input from an empty one.
// When the JSON parses, damage stays within a member: a numeric transferId is blanked and "abc" is
// kept. A syntax error loses both, as in the last case, where the closing brace is missing.
TEST(BindingPayload, MissingOrUnreadableMembersReadAsEmpty) {
  struct Case {
    const char* payload;
    Binding want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {"null", {}},
      {R"({"transferId":"t"})", {"t", ""}},
      {R"({"transferId":5,"manifestSha256":"abc"})", {"", "abc"}},
      {R"({"transferId":"t","manifestSha256":["abc"]})", {"t", ""}},
      {R"({"transferId":"t","manifestSha256":"d","extra":1})", {"t", "d"}},
      {R"({"transferId":"t","manifestSha256":"d")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBinding(c.payload), c.want) << c.payload;
  Binding b{"id", "digest"};
  EXPECT_EQ(DumpJson(BindingToJson(b)), R"({"transferId":"id","manifestSha256":"digest"})");
  EXPECT_EQ(ParseBinding(DumpJson(BindingToJson(b))), b);
}

TEST(ReplyPayloads, RoundTripWithExactMembers) {
  HelloReply hr{kModeTransferOnly, kScopeTransferOnly, "6f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a24", true};
  EXPECT_EQ(
      DumpJson(HelloReplyToJson(hr)),
      R"({"mode":"transfer-only-v1","scope":"TRANSFER_ONLY","sessionId":"6f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a24",)"
      R"("folders":true})");
  EXPECT_EQ(ParseHelloReply(DumpJson(HelloReplyToJson(hr))).value(), hr);

  OfferReply orp{"d", "AWAITING_APPROVAL"};
  EXPECT_EQ(DumpJson(OfferReplyToJson(orp)), R"({"manifestSha256":"d","state":"AWAITING_APPROVAL"})");
  EXPECT_EQ(ParseOfferReply(DumpJson(OfferReplyToJson(orp))).value(), orp);

  StatusReply sr{"RECEIVING", "d", 4194304};
  EXPECT_EQ(DumpJson(StatusReplyToJson(sr)),
            R"({"state":"RECEIVING","manifestSha256":"d","acceptedOffset":4194304})");
  EXPECT_EQ(ParseStatusReply(DumpJson(StatusReplyToJson(sr))).value(), sr);

  // Built from kModeGuest and kChunkSize but compared with guest-v1 and 1048576 spelled out, so
  // changing a constant fails here even while writer and parser still agree.
  Grant g{kModeGuest, std::string(64, 'a'), "t", "d", 0, kChunkSize};
  EXPECT_EQ(DumpJson(GrantToJson(g)),
            R"({"mode":"guest-v1","fileToken":")" + std::string(64, 'a') +
                R"(","transferId":"t","manifestSha256":"d","acceptedOffset":0,"chunkSize":1048576})");
  EXPECT_EQ(ParseGrant(DumpJson(GrantToJson(g))).value(), g);

  CancelReply cr{"CANCELLED"};
  EXPECT_EQ(DumpJson(CancelReplyToJson(cr)), R"({"state":"CANCELLED"})");
  EXPECT_EQ(ParseCancelReply(DumpJson(CancelReplyToJson(cr))).value(), cr);

  FileHandshake fh{kModeGuest, kRoleTransferClient, "tok", "t", "d"};
  EXPECT_EQ(
      DumpJson(FileHandshakeToJson(fh)),
      R"({"mode":"guest-v1","role":"transfer-client","fileToken":"tok","transferId":"t","manifestSha256":"d"})");
  EXPECT_EQ(ParseFileHandshake(DumpJson(FileHandshakeToJson(fh))).value(), fh);

  FileHandshakeReply fr{true, 0, kChunkSize};
  EXPECT_EQ(DumpJson(FileHandshakeReplyToJson(fr)), R"({"ok":true,"acceptedOffset":0,"chunkSize":1048576})");
  EXPECT_EQ(ParseFileHandshakeReply(DumpJson(FileHandshakeReplyToJson(fr))).value(), fr);
}

TEST(ReplyPayloads, ParsersRefuseWrongTypes) {
  EXPECT_FALSE(ParseHelloReply(R"({"folders":"true"})"));
  EXPECT_FALSE(ParseHelloReply(""));
  EXPECT_FALSE(ParseOfferReply(R"({"state":1})"));
  EXPECT_FALSE(ParseStatusReply(R"({"acceptedOffset":"0"})"));
  EXPECT_FALSE(ParseStatusReply(R"({"acceptedOffset":0.5})"));
  // Notation decides, not value: 1e6 is a whole number and is still refused.
  EXPECT_FALSE(ParseGrant(R"({"chunkSize":1e6})"));
  // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one; acceptedOffset
  // is signed, as the -5 below shows.
  EXPECT_FALSE(ParseGrant(R"({"acceptedOffset":18446744073709551615})"));
  EXPECT_FALSE(ParseGrant("[]"));
  EXPECT_FALSE(ParseCancelReply("{"));
  EXPECT_FALSE(ParseFileHandshake(R"({"role":null,"mode":false})"));
  EXPECT_FALSE(ParseFileHandshake(std::string(100, '{')));
  EXPECT_FALSE(ParseFileHandshakeReply(R"({"ok":1})"));
  // Missing members read as empty; the caller checks the values.
  auto fh = ParseFileHandshake(R"({"role":"other"})");
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->role, "other");
  EXPECT_EQ(fh->fileToken, "");
  auto grant = ParseGrant(R"({"acceptedOffset":-5})");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->acceptedOffset, -5);
}

// Each refused case gets past the checks before its own: empty text, then a JSON object with
// rightly typed members, then the UUID form, which refuses upper-case hex. The accepted case shows
// that other manifest members may be missing at this stage.
TEST(OfferPayload, RefusalsInOrder) {
  struct Case {
    std::string payload;
    std::string error;  // "" when accepted
  } cases[] = {
      {"", "INVALID_ENVELOPE: empty offer"},
      {"{", "INVALID_ENVELOPE: invalid manifest JSON"},
      {"[]", "INVALID_ENVELOPE: invalid manifest JSON"},
      {R"({"transferId":1})", "INVALID_ENVELOPE: invalid manifest JSON"},
      {R"({"transferId":"item-1"})", "INVALID_ENVELOPE: transferId must be canonical UUID"},
      {R"({"transferId":"6F1C2A9E-4B7D-4E21-9A3F-0C5D8E7B1A24"})",
       "INVALID_ENVELOPE: transferId must be canonical UUID"},
      {R"({"transferId":"6f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a24","kind":"zip"})", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseOfferPayload(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.payload << ": " << m.error().Text();
      EXPECT_EQ(m->kind, "zip");  // validation is the digest's job
    } else {
      ASSERT_FALSE(m) << c.payload;
      EXPECT_EQ(m.error().Text(), c.error) << c.payload;
      EXPECT_EQ(m.error().kind(), ErrorKind::Rpc);
    }
  }
}
