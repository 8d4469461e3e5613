// Pieces of the upload path that need no network: reading frames in place, and creating listing
// paths beneath a staging folder without ever following a link out of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "protocol/frame.hpp"
#include "receiver/staging.hpp"
#include "support/temp_dir.hpp"
#include "test_peer.hpp"

namespace quornale::receiver {
namespace {

namespace fs = std::filesystem;

// Feeds the same bytes to both parsers and requires the same verdict and, on success, the same
// fields. It asserts agreement only, so a case both parsers wrongly accept would go unnoticed
// here.
TEST(FrameViewTest, AgreesWithTheFrameDecoder) {
  std::vector<Bytes> cases;
  const Bytes one = {7};
  const Bytes full(protocol::kMaxFramePayload, 1);
  // One byte past the limit; together with the full frame it probes both sides of the payload
  // bound.
  const Bytes over(protocol::kMaxFramePayload + 1, 1);
  cases.push_back(testing::Frame(1, 0, one));
  cases.push_back(testing::Frame(1, 5, full));
  cases.push_back(testing::Frame(1, 5, over));
  cases.push_back(testing::Frame(1, 0));  // DATA without payload
  cases.push_back(testing::Frame(2, 0));
  cases.push_back(testing::Frame(3, 99));
  cases.push_back(testing::Frame(4, 99));
  cases.push_back(testing::Frame(2, 0, one));  // ACK with payload
  cases.push_back(testing::Frame(0, 0));
  cases.push_back(testing::Frame(5, 0));
  cases.push_back(testing::Frame(1, -1, one));  // negative offset
  auto bad = testing::Frame(1, 0, one);
  bad[4] = 2;  // version
  cases.push_back(bad);
  bad = testing::Frame(1, 0, one);
  bad[7] = 1;  // reserved
  cases.push_back(bad);
  bad = testing::Frame(1, 0, one);
  bad[22] = 1;  // reserved
  cases.push_back(bad);
  bad = testing::Frame(1, 0, one);
  bad.push_back(0);  // length field says 1, carries 2
  cases.push_back(bad);
  cases.push_back(Bytes(23, 0));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto view = protocol::ParseFrameView(cases[i]);
    auto decoded = protocol::DecodeFrame(cases[i]);
    ASSERT_EQ(view.has_value(), decoded.has_value()) << i;
    // Both parsers refused the bytes, so there are no fields to compare.
    if (!view) continue;
    EXPECT_EQ(view->kind, decoded->kind) << i;
    EXPECT_EQ(view->offset, decoded->offset) << i;
    // The form of std::equal with both end iterators also fails when the lengths differ.
    EXPECT_TRUE(std::equal(view->payload.begin(), view->payload.end(), decoded->payload.begin(),
                           decoded->payload.end()))
        << i;
  }
}

// Gives each test a staging folder, opened as the descriptor that relative paths start from, and a
// sibling folder where an escaping path would show up.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.path();
    fs::create_directories(tmp_ / "stage");
    fs::create_directories(tmp_ / "outside");
    fd_ = ::open((tmp_ / "stage").c_str(), O_RDONLY | O_DIRECTORY);
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  quornale::testing::TempDir dir_{"beneath"};
  fs::path tmp_;
  int fd_ = -1;
};

TEST_F(BeneathTest, RefusesEscapesAndLinks) {
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "stage" / "link");
  // Covers climbing out directly and through a subfolder, an absolute path, an empty component, a
  // link as parent, a link as the target itself, and the root.
  for (const std::string rel : {"../x", "a/../../x", "/abs", "a//b", "link/x", "link", "."}) {
    EXPECT_FALSE(MkdirBeneath(fd_, rel).has_value()) << rel;
    auto f = CreateFileBeneath(fd_, rel);
    EXPECT_FALSE(f.has_value()) << rel;
    // Reached only when the expectation above has failed; it keeps that failure from leaking a
    // descriptor.
    if (f) ::close(*f);
  }
  // An error result alone would not prove that nothing was created through the link, so the target
  // folder is inspected too.
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
  ASSERT_TRUE(MkdirBeneath(fd_, "a").has_value());
  ASSERT_TRUE(MkdirBeneath(fd_, "a/b").has_value());
  auto f = CreateFileBeneath(fd_, "a/b/c.txt");
  ASSERT_TRUE(f.has_value());
  ::close(*f);
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "stage/a/b/c.txt"));
  // Files are created new only.
  EXPECT_FALSE(CreateFileBeneath(fd_, "a/b/c.txt").has_value());
}

// The payload is one continuous stream cut up by the items' sizes, whatever the write boundaries.
// With sizes 3 and 2, "abcd" puts "abc" in the first item and "d" in the second, "e" completes
// "de", and a sixth byte has no item left to go to.
TEST_F(BeneathTest, StagingAreaRemovesItselfAndRoutesAcrossItems) {
  std::vector<protocol::Manifest> items(2);
  items[0].kind = "file";
  items[0].sizeBytes = 3;
  items[0].sha256 = Sha256Hex("abc");
  items[1].kind = "text";
  items[1].sizeBytes = 2;
  items[1].sha256 = Sha256Hex("de");
  const fs::path dir = tmp_ / "stage" / ".quornale-staging-x";
  fs::create_directory(dir);
  {
    // The inner scope makes the area's destructor run before the final check that the folder is
    // gone; the staged file must therefore be read inside it.
    StagingArea area(items, false);
    ASSERT_TRUE(area.Create(dir.string()));
    EXPECT_TRUE(area.Write(AsBytes(std::string_view("abcd"))));
    EXPECT_TRUE(area.Write(AsBytes(std::string_view("e"))));
    auto extra = area.Write(AsBytes(std::string_view("f")));
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().Text(), "unexpected extra payload");
    // The refused extra write does not prevent finishing the items already complete.
    EXPECT_TRUE(area.Finish(""));
    auto staged = area.Staged();
    ASSERT_EQ(staged.size(), 2u);
    // A text item is handed back in memory, while the file item is read from its staged path.
    EXPECT_EQ(staged[1].text, "de");
    std::ifstream f(staged[0].stagedPath);
    std::string content;
    f >> content;
    EXPECT_EQ(content, "abc");
  }
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace quornale::receiver
