#include "files/file_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace qd::files {
namespace {

namespace fs = std::filesystem;

TEST(ValidFileIDTest, LettersDigitsAndHyphenUpToForty) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"lq3x9z0k", true},
      {"1734300000123456789", true},
      {"Ab-9-", true},
      {std::string(40, 'z'), true},
      {std::string(41, 'z'), false},
      {"", false},
      {"a_b", false},
      {"a b", false},
      {"\xc3\xa4", false},  // ä
      {"a.b", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validFileID(c.id), c.valid) << "id: " << c.id;
}

TEST(SafeFileNameTest, KeepsOnlyASafeBaseName) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\Windows\\evil.exe", "evil.exe"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/x.txt", "x.txt"},
      {"dir/sub/", "sub"},
      {"C:report.pdf", "report.pdf"},
      {"C:\\Users\\me\\a.txt", "a.txt"},
      {"C:", "file"},
      {"a<b>c:d.txt", "a_b_c_d.txt"},
      {"what?*|\"x\".txt", "what____x_.txt"},
      {" .notes. ", "notes"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"///", "file"},
      {"\\", "file"},
      {"_", "file"},
      {"__", "__"},
      {"\t", "file"},
      {"a\tb\x01.txt", "a_b_.txt"},
      {"a\x7f", "a\x7f"},
      {"\xc3\xa4rger \xe2\x82\xac.txt", "\xc3\xa4rger \xe2\x82\xac.txt"},  // ärger €.txt
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                            // U+1F600
      // Each byte that starts no valid character becomes one U+FFFD.
      {"a\xff.txt", "a\xef\xbf\xbd.txt"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong "/"
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},                // cut short
      // Volume names by the Windows rules.
      {"//server/share", "file"},
      {"\\\\server\\share\\dir\\f.txt", "f.txt"},
      {"//server", "file"},
      {"//./UNC/srv/share", "file"},
      {"\\\\.\\unc\\srv\\share\\f.txt", "f.txt"},
      {"//./UNCx/a", "a"},
      {"\\\\?\\C:\\dir\\f.txt", "f.txt"},
      {"\\\\.\\COM1", "file"},
      {"\\??\\C:\\f.txt", "f.txt"},
      {"//.", "file"},
      {"/x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.name), c.want) << "name: " << c.name;
}

TEST(WithoutDeviceNameTest, DeviceNamesGetAPrefixAndOthersStay) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"CON", "_CON"},
      {"con", "_con"},
      {"Nul.txt", "_Nul.txt"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"PRN .txt", "_PRN .txt"},  // Windows drops the spaces before the extension
      {"COM1", "_COM1"},
      {"lpt9.log", "_lpt9.log"},
      {"COM0", "_COM0"},
      {"LPT\xc2\xb9.txt", "_LPT\xc2\xb9.txt"},  // LPT¹
      {"CONOUT$", "_CONOUT$"},
      {"conin$.x", "_conin$.x"},
      {"CONSOLE", "CONSOLE"},
      {"CON-2.txt", "CON-2.txt"},
      {"COM10", "COM10"},
      {"COM", "COM"},
      {"LPTx", "LPTx"},
      {"x.CON", "x.CON"},
      {"_CON", "_CON"},
      {"N\xc3\x9aL", "N\xc3\x9aL"},  // NÚL: only ASCII letters fold
      {"report.pdf", "report.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutDeviceName(c.name), c.want) << c.name;
}
class UniquePathTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qd-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  fs::path dir_;
};

TEST_F(UniquePathTest, NumbersTheStemUntilANameIsFree) {
  const struct {
    std::vector<std::string> present;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report-2.pdf"},
      {{"report.pdf", "report-2.pdf"}, "report.pdf", "report-3.pdf"},
      {{"report.pdf", "report-3.pdf"}, "report.pdf", "report-2.pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-2.gz"},
      {{"README"}, "README", "README-2"},
      {{"\xc3\xa4.txt"}, "\xc3\xa4.txt", "\xc3\xa4-2.txt"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& p : c.present) touch(p);
    EXPECT_EQ(uniquePath(dir_, c.name), dir_ / c.want) << "name: " << c.name;
  }
}

TEST_F(UniquePathTest, AFolderOrADanglingLinkTakesTheName) {
  fs::create_directory(dir_ / "x");
  fs::create_symlink(dir_ / "nowhere", dir_ / "link.txt");
  EXPECT_EQ(uniquePath(dir_, "x"), dir_ / "x-2");
  EXPECT_EQ(uniquePath(dir_, "link.txt"), dir_ / "link-2.txt");
}

TEST_F(UniquePathTest, FallsBackOnTheTimeAndNeverOnATakenName) {
  touch("r.txt");
  for (int n = 2; n <= 999; ++n) touch("r-" + std::to_string(n) + ".txt");
  const fs::path first = uniquePath(dir_, "r.txt");
  EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex(R"(r-\d{10,}\.txt)")))
      << first;
  EXPECT_FALSE(fs::exists(first));

  touch(first.filename().string());
  const fs::path second = uniquePath(dir_, "r.txt");
  EXPECT_NE(second, first);
  EXPECT_EQ(second.parent_path(), dir_);
  EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace qd::files
