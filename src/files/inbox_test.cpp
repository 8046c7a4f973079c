#include "files/inbox.h"

#include "wire/base64.h"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace qd::files {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // name -> contents

// Messages as the viewer writes them.
std::string begin(const std::string& id, const std::string& name, std::int64_t size) {
  return boost::json::serialize(
      boost::json::object{{"type", "file-begin"}, {"id", id}, {"name", name}, {"size", size}});
}
std::string chunkData(const std::string& id, std::int64_t i, const std::string& data) {
  return boost::json::serialize(
      boost::json::object{{"type", "file-chunk"}, {"id", id}, {"i", i}, {"data", data}});
}
std::string chunk(const std::string& id, std::int64_t i, const std::string& bytes) {
  return chunkData(id, i, wire::encodeBase64(bytes));
}
std::string done(const std::string& id) {
  return boost::json::serialize(boost::json::object{{"type", "file-done"}, {"id", id}});
}

const std::string receivingA = "Receiving file a.txt";
const std::string savedA = "File saved in Downloads/Quarnell: a.txt";
const std::string refused = "File was not saved. It is too large or the name is not allowed.";
const std::string stopped = "File transfer stopped. Send it again.";
const std::string tooLarge = "File was not saved. It is too large.";
const std::string noFolder = "Could not open the Downloads folder.";
const std::string notSaved = "Could not save the file.";

// A temporary home folder (not yet created) in HOME for each test, and the status texts that
// an inbox reports.
class InboxTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qd-inbox-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    folder_ = home_ / "Downloads" / "Quarnell";
    if (const char* h = ::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Inbox::StatusSink sink() {
    return [this](std::string_view text) { statuses_.emplace_back(text); };
  }

  void feed(Inbox& inbox, const std::vector<std::string>& messages) {
    for (const auto& m : messages) inbox.handleFileMessage(m);
  }

  // Every entry of the downloads folder with its contents; empty when there is no folder.
  Files saved() const {
    Files out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
  }

  void put(const std::string& name, const std::string& contents) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / name, std::ios::binary) << contents;
  }

  fs::path root_, home_, folder_;
  std::optional<std::string> savedHome_;
  std::vector<std::string> statuses_;
};

TEST_F(InboxTest, SavesAFileSentInChunks) {
  const mode_t oldMask = ::umask(022);
  Inbox inbox(sink());
  feed(inbox, {begin("lq3x9z0k", "..\\..\\notes.txt", 11), chunk("lq3x9z0k", 0, "hello "),
               chunk("lq3x9z0k", 1, "world"), done("lq3x9z0k")});
  ::umask(oldMask);

  EXPECT_EQ(statuses_, (std::vector<std::string>{"Receiving file notes.txt",
                                                 "File saved in Downloads/Quarnell: notes.txt"}));
  EXPECT_EQ(saved(), (Files{{"notes.txt", "hello world"}}));
  // Created as a plain file, 0666 less the umask: readable, never executable.
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Whole transfers from a fresh inbox and an empty home folder: the status texts in order and
// what is left in the downloads folder afterwards. Every refusal must leave no partial file.
TEST_F(InboxTest, TransfersEndInTheRightStatusAndLeaveOnlyCompleteFiles) {
  const std::string id40(40, 'k');
  const std::string id41(41, 'k');
  struct transferCase {
    const char* what;
    std::vector<std::string> messages;
    std::vector<std::string> statuses;
    Files files;
    Files existing = {};
    std::int64_t limit = maxTransferBytes;
  };
  const transferCase cases[] = {
      {"empty file from the viewer",
       {begin("t", "a.txt", 0), chunk("t", 0, ""), done("t")},
       {receivingA, savedA},
       {{"a.txt", ""}}},
      {"empty file without a chunk",
       {begin("t", "a.txt", 0), done("t")},
       {receivingA, savedA},
       {{"a.txt", ""}}},
      {"size not announced: kept whatever its length",
       {begin("t", "a.txt", 0), chunk("t", 0, "abc"), chunk("t", 1, "defg"), done("t")},
       {receivingA, savedA},
       {{"a.txt", "abcdefg"}}},
      {"announced size at the limit is accepted",
       {begin("t", "a.txt", 536870912), chunk("t", 0, "abc")},
       {receivingA},
       {{".a.txt.part", "abc"}}},
      {"announced size over the limit is refused, and so are its chunks",
       {begin("t", "a.txt", 536870913), chunk("t", 0, "abc"), done("t")},
       {refused, stopped},
       {}},
      {"negative size is refused", {begin("t", "a.txt", -1)}, {refused}, {}},
      {"id of 40 characters", {begin(id40, "a.txt", 0)}, {receivingA}, {{".a.txt.part", ""}}},
      {"id of 41 characters: begin refused, chunk and done ignored",
       {begin(id41, "a.txt", 1), chunk(id41, 0, "x"), done(id41)},
       {refused},
       {}},
      {"id with _", {begin("a_b", "a.txt", 0)}, {refused}, {}},
      {"id with a space", {begin("a b", "a.txt", 0)}, {refused}, {}},
      {"id with a non-ASCII letter", {begin("\xc3\xa4", "a.txt", 0)}, {refused}, {}},
      {"empty id", {begin("", "a.txt", 0)}, {refused}, {}},
      {"first chunk bigger than announced",
       {begin("t", "a.txt", 10), chunk("t", 0, "hello world"), done("t")},
       {receivingA, tooLarge},
       {}},
      {"later chunk passes the announced size",
       {begin("t", "a.txt", 10), chunk("t", 0, "hello "), chunk("t", 1, "world")},
       {receivingA, tooLarge},
       {}},
      {"unannounced size up to the limit",
       {begin("t", "a.txt", 0), chunk("t", 0, "0123456789"), chunk("t", 1, "abcdef"), done("t")},
       {receivingA, savedA},
       {{"a.txt", "0123456789abcdef"}},
       {},
       16},
      {"unannounced size passing the limit",
       {begin("t", "a.txt", 0), chunk("t", 0, "0123456789"), chunk("t", 1, "abcdefg")},
       {receivingA, tooLarge},
       {},
       {},
       16},
      {"announced size over a lowered limit", {begin("t", "a.txt", 17)}, {refused}, {}, {}, 16},
      {"chunk 1 when 0 is expected",
       {begin("t", "a.txt", 10), chunk("t", 1, "hello")},
       {receivingA, stopped},
       {}},
      {"chunk repeated",
       {begin("t", "a.txt", 10), chunk("t", 0, "hello"), chunk("t", 0, "hello")},
       {receivingA, stopped},
       {}},
      {"data that is not padded Base64",
       {begin("t", "a.txt", 10), chunk("t", 0, "hel"), chunkData("t", 1, "abc")},
       {receivingA, stopped},
       {}},
      {"data with a character outside the alphabet",
       {begin("t", "a.txt", 10), chunkData("t", 0, "aGV-bG8=")},
       {receivingA, stopped},
       {}},
      {"done after 5 of 10 bytes",
       {begin("t", "a.txt", 10), chunk("t", 0, "hello"), done("t")},
       {receivingA, stopped},
       {}},
      {"chunk for an id that never began", {chunk("t", 0, "x")}, {stopped}, {}},
      {"done for an id that never began, or twice",
       {done("t"), begin("t", "a.txt", 0), done("t"), done("t")},
       {receivingA, savedA},
       {{"a.txt", ""}}},
      {"second begin with the same id replaces the transfer",
       {begin("t", "a.txt", 3), chunk("t", 0, "ab"), begin("t", "a.txt", 3), chunk("t", 0, "xyz"),
        done("t")},
       {receivingA, receivingA, savedA},
       {{"a.txt", "xyz"}}},
      {"a refused second begin leaves the transfer going",
       {begin("t", "a.txt", 3), chunk("t", 0, "ab"), begin("t", "a.txt", -1), chunk("t", 1, "c"),
        done("t")},
       {receivingA, refused, savedA},
       {{"a.txt", "abc"}}},
      {"the person's own file is kept, also when the transfer fails",
       {begin("t", "a.txt", 3), chunk("t", 0, "abcd")},
       {"Receiving file a-2.txt", tooLarge},
       {{"a.txt", "mine"}},
       {{"a.txt", "mine"}}},
      {"two transfers interleaved",
       {begin("t1", "a.txt", 2), begin("t2", "b.txt", 2), chunk("t2", 0, "B"), chunk("t1", 0, "A"),
        chunk("t1", 1, "a"), chunk("t2", 1, "b"), done("t2"), done("t1")},
       {receivingA, "Receiving file b.txt", "File saved in Downloads/Quarnell: b.txt", savedA},
       {{"a.txt", "Aa"}, {"b.txt", "Bb"}}},
      {"messages that do not read as file messages change nothing",
       {begin("t", "a.txt", 2), R"({"type":"file-begin","id":"t","name":"b.txt","size":"2"})",
        R"({"type":"file-chunk","id":"t","i":1.0,"data":"eHg="})",
        R"({"type":"file-chunk","id":"t","i":0,"data":5})", R"({"type":"file-done","id":7})",
        R"({"type":"file-other","id":"t"})", R"(["file-done"])", R"({"type":"file-done",)",
        chunk("t", 0, "ok"), done("t")},
       {receivingA, savedA},
       {{"a.txt", "ok"}}},
      {"chunk with an invalid id in the middle is ignored",
       {begin("t", "a.txt", 2), chunk("t_", 0, "zz"), chunk("t", 0, "ok"), done("t")},
       {receivingA, savedA},
       {{"a.txt", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    for (const auto& [name, contents] : c.existing) put(name, contents);
    statuses_.clear();
    {
      Inbox inbox(sink(), {.limit = c.limit});
      feed(inbox, c.messages);
      EXPECT_EQ(statuses_, c.statuses);
      EXPECT_EQ(saved(), c.files);
    }
  }
}

TEST_F(InboxTest, NoDownloadsFolderRefusesTheFile) {
  const struct {
    const char* what;
    std::optional<std::string> home;  // nullopt: HOME unset
    bool homeIsFile;
    bool downloadsIsFile;
  } cases[] = {
      {"HOME not set", std::nullopt, false, false},
      {"HOME empty", "", false, false},
      {"HOME is a file", home_.string(), true, false},
      {"Downloads is a file", home_.string(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    if (c.homeIsFile) std::ofstream(home_) << "x";
    if (c.downloadsIsFile) {
      fs::create_directories(home_);
      std::ofstream(home_ / "Downloads") << "x";
    }
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    statuses_.clear();
    Inbox inbox(sink());
    feed(inbox, {begin("t", "a.txt", 1), chunk("t", 0, "x"), done("t")});
    EXPECT_EQ(statuses_, (std::vector<std::string>{noFolder, stopped}));
  }
}

TEST_F(InboxTest, AFileThatCannotBeCreatedIsNotSaved) {
  Inbox inbox(sink());
  const std::string longName = std::string(300, 'n') + ".txt";  // past NAME_MAX
  feed(inbox, {begin("t", longName, 1), chunk("t", 0, "x"), done("t")});
  EXPECT_EQ(statuses_, (std::vector<std::string>{notSaved, stopped}));
  EXPECT_EQ(saved(), Files{});
}

TEST_F(InboxTest, ALinkInTheFolderIsNeverFollowed) {
  const fs::path outside = root_ / "outside.txt";
  fs::create_directories(folder_);
  fs::create_symlink(outside, folder_ / "a.txt");
  Inbox inbox(sink());
  feed(inbox, {begin("t", "a.txt", 2), chunk("t", 0, "hi"), done("t")});
  EXPECT_EQ(statuses_.front(), "Receiving file a-2.txt");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(folder_ / "a.txt"));
}

// A write that fails half way (here at the file-size limit of the process) drops the transfer
// and deletes what was written.
TEST_F(InboxTest, AFailedWriteDeletesThePartialFile) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  Inbox inbox(sink());
  feed(inbox, {begin("t", "a.txt", 0), chunk("t", 0, "0123456789")});

  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(statuses_, (std::vector<std::string>{receivingA, notSaved}));
  EXPECT_EQ(saved(), Files{});
}

TEST_F(InboxTest, UnfinishedTransfersLeaveNoFileBehind) {
  {
    Inbox inbox(sink());
    feed(inbox, {begin("t1", "a.txt", 10), chunk("t1", 0, "hello"), begin("t2", "b.txt", 0)});
    EXPECT_EQ(saved(), (Files{{".a.txt.part", "hello"}, {".b.txt.part", ""}}));
  }
  EXPECT_EQ(saved(), Files{});
}

// A file being received keeps a hidden temporary name, and its own name is chosen only when
// it is complete, with the naming rules of that moment: what appeared meanwhile is kept.
TEST_F(InboxTest, ACompleteFileAppearsUnderItsNameOnlyAtTheEnd) {
  const std::string part(400, 'p'), rest(600, 'r');
  struct {
    const char* what;
    Files before;     // in the folder before "file-begin"
    Files meanwhile;  // put there after the first chunk
    std::string receiving, savedAs;
    Files after;
  } cases[] = {
      {"nothing in the way", {}, {}, "setup.exe", "setup.exe", {{"setup.exe", part + rest}}},
      {"the name taken before",
       {{"setup.exe", "mine"}},
       {},
       "setup-2.exe",
       "setup-2.exe",
       {{"setup.exe", "mine"}, {"setup-2.exe", part + rest}}},
      {"the name taken meanwhile",
       {},
       {{"setup.exe", "mine"}},
       "setup.exe",
       "setup-2.exe",
       {{"setup.exe", "mine"}, {"setup-2.exe", part + rest}}},
      {"a temporary name left by an earlier run",
       {{".setup.exe.part", "old"}},
       {},
       "setup.exe",
       "setup.exe",
       {{".setup.exe.part", "old"}, {"setup.exe", part + rest}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    for (const auto& [name, contents] : c.before) put(name, contents);
    statuses_.clear();
    Inbox inbox(sink());
    feed(inbox, {begin("t", "setup.exe", 1000), chunk("t", 0, part)});
    Files during = c.before;
    const std::string temporary =
        c.before.contains(".setup.exe.part") ? ".setup.exe-2.part" : ".setup.exe.part";
    during[temporary] = part;
    EXPECT_EQ(saved(), during);
    for (const auto& [name, contents] : c.meanwhile) put(name, contents);
    feed(inbox, {chunk("t", 1, rest)});
    EXPECT_FALSE(saved().contains(c.savedAs)) << "named before it was complete";
    feed(inbox, {done("t")});
    EXPECT_EQ(saved(), c.after);
    EXPECT_EQ(statuses_,
              (std::vector<std::string>{"Receiving file " + c.receiving,
                                        "File saved in Downloads/Quarnell: " + c.savedAs}));
  }
}

// Descriptors of this process open on anything in `dir`.
int descriptorsUnder(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const fs::path target = fs::read_symlink(e.path(), lec);
    if (!lec && target.string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

// A transfer that never ends is dropped, its file closed and deleted, when the session that
// brought it ends (silently: the session's end says enough) and when no chunk has come for a
// minute (with a status text). Another session's transfer, and a transfer still being heard
// from, go on.
TEST_F(InboxTest, AbandonedTransfersAreDeletedAtTheirSessionsEndOrAfterAQuietMinute) {
  InboxClock::time_point now{};
  Inbox inbox(sink(), {.now = [&now] { return now; }});
  EXPECT_FALSE(inbox.receiving());
  inbox.handleFileMessage(begin("s1", "setup.exe", 1000), 1);
  inbox.handleFileMessage(chunk("s1", 0, std::string(400, 'x')), 1);
  inbox.handleFileMessage(begin("s2", "b.txt", 2), 2);
  ASSERT_EQ(descriptorsUnder(folder_), 2);
  EXPECT_TRUE(inbox.receiving());

  inbox.endSession(1);
  EXPECT_EQ(saved(), (Files{{".b.txt.part", ""}}));
  EXPECT_EQ(descriptorsUnder(folder_), 1);
  EXPECT_EQ(statuses_.size(), 2u) << "the end of a session shows no file status";
  inbox.handleFileMessage(chunk("s1", 1, "y"), 1);
  EXPECT_EQ(statuses_.back(), stopped);

  // Quiet: 60 s after "file-begin" or the last chunk, not before.
  now += std::chrono::seconds(59);
  inbox.handleFileMessage(chunk("s2", 0, "b"), 2);
  now += std::chrono::seconds(59);
  inbox.dropIdle();
  EXPECT_EQ(saved(), (Files{{".b.txt.part", "b"}}));
  EXPECT_TRUE(inbox.receiving());
  now += std::chrono::seconds(1);
  statuses_.clear();
  inbox.dropIdle();
  EXPECT_EQ(saved(), Files{});
  EXPECT_FALSE(inbox.receiving());
  EXPECT_EQ(descriptorsUnder(folder_), 0);
  EXPECT_EQ(statuses_, std::vector<std::string>{stopped});
  inbox.dropIdle();
  EXPECT_EQ(statuses_.size(), 1u) << "nothing more to drop, nothing more to say";
}

}  // namespace
}  // namespace qd::files
