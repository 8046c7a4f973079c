#include "console/upload_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qd::console {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR, where the store makes its temporary file, at a folder of the test's own.
class UploadStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    folder_ =
        fs::temp_directory_path() /
        ("upload-store-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    setenv("TMPDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(folder_);
  }
  bool folderEmpty() const { return fs::is_empty(folder_); }

  fs::path folder_;
  std::optional<std::string> oldTmp_;
};

// Reads what is left, in reads of `chunk` bytes.
std::string readRest(UploadStore& store, std::size_t chunk) {
  std::string got;
  std::vector<char> buf(chunk);
  for (;;) {
    Result<std::size_t> n = store.read(buf.data(), buf.size());
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok() || *n == 0) return got;
    got.append(buf.data(), *n);
  }
}

TEST_F(UploadStoreTest, BytesBeyondTheMemoryPartReadBackInOrderAndLeaveNoNamedFile) {
  std::string sent;
  {
    UploadStore store;
    // Changing bytes in 1 MiB pieces and odd ends, past the memory part.
    std::string piece(1 << 20, '\0');
    for (int i = 0; sent.size() < UploadStore::kMemoryBytes + (1 << 20) + 4321; ++i) {
      for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = char((i * 131 + j * 7) & 0xff);
      std::string_view part = std::string_view(piece).substr(0, i % 3 == 2 ? 4321 : piece.size());
      ASSERT_TRUE(store.append(part));
      sent.append(part);
    }
    EXPECT_EQ(store.size(), std::int64_t(sent.size()));
    EXPECT_TRUE(folderEmpty()) << "the temporary file has no name in the folder";

    // Reads that straddle the end of the memory part, then more bytes appended after a read
    // in the file: they go to its end.
    std::string got = readRest(store, 700001);
    ASSERT_TRUE(store.append("tail of the upload"));
    sent += "tail of the upload";
    got += readRest(store, 5);
    EXPECT_TRUE(got == sent) << "read back " << got.size() << " of " << sent.size() << " bytes";
  }
  EXPECT_TRUE(folderEmpty());
}

TEST_F(UploadStoreTest, NoTemporaryFileMeansAppendBeyondMemoryFails) {
  setenv("TMPDIR", (folder_ / "missing").c_str(), 1);
  UploadStore store;
  EXPECT_TRUE(store.append(std::string(UploadStore::kMemoryBytes, 'a')))
      << "the memory part needs no file";
  EXPECT_FALSE(store.append("b"));
}

}  // namespace
}  // namespace qd::console
