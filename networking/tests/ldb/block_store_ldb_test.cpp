// The store's layout as RocksDB's own ldb tool sees and changes it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "../block_fixture.hpp"
#include "../temp_dir.hpp"
#include "networking/block_store.hpp"

namespace networking {
namespace {

// Runs ldb on the store with `arguments` and returns what it wrote to standard output; fails the
// test when it exits with an error.
std::string ldb(const std::string& path, const std::string& arguments) {
  const std::string command = "ldb --db='" + path + "' " + arguments + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
  if (!out) return {};
  std::string text;
  std::array<char, 4096> buffer;
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), out.get())) {
    text.append(buffer.data(), n);
  }
  const int status = ::pclose(out.release());
  EXPECT_EQ(status, 0) << command << "\n" << text;
  return text;
}

class BlockStoreLdb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ldb >/dev/null 2>&1") != 0) GTEST_SKIP() << "ldb is not installed";
  }
  BlockStore open() { return BlockStore::open(path_, "p").value(); }

  test_support::TempDir dir_;
  std::string path_ = (dir_.path() / "chain").string();
};

TEST_F(BlockStoreLdb, BothFamiliesExistAndKeysSortByHeight) {
  {
    const BlockStore store = open();
    for (const std::uint64_t height : {256, 1, 255}) {
      ASSERT_TRUE(store.put_block(height, test_support::block_at(height)));
    }
  }
  const std::string families = ldb(path_, "list_column_families");
  EXPECT_NE(families.find("{default, blocks, meta}"), std::string::npos) << families;

  const std::string scan = ldb(path_, "--column_family=blocks --key_hex scan --no_value");
  const auto one = scan.find("0x0000000000000001");
  const auto low = scan.find("0x00000000000000FF");
  const auto high = scan.find("0x0000000000000100");
  ASSERT_NE(one, std::string::npos) << scan;
  ASSERT_NE(low, std::string::npos) << scan;
  ASSERT_NE(high, std::string::npos) << scan;
  EXPECT_LT(one, low);
  EXPECT_LT(low, high);

  EXPECT_EQ(ldb(path_, "--column_family=meta --value_hex get current_height"),
            "0x0000000000000100\n");
}

TEST_F(BlockStoreLdb, ValuesWrittenFromOutsideAreReadAsTheStoreReadsThem) {
  {
    const BlockStore store = open();
    for (const std::uint64_t height : {1, 2, 3}) {
      ASSERT_TRUE(store.put_block(height, test_support::block_at(height)));
    }
  }
  ldb(path_, "--column_family=meta --value_hex put current_height 0x00000007");
  ldb(path_, "--column_family=blocks --hex put 0x0000000000000002 0x0102");
  const BlockStore store = open();
  EXPECT_EQ(store.get_current_height(), 0u);
  const auto range = store.get_range(1, 3);
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[0].height, 1u);
  EXPECT_EQ(range[1].height, 3u);
  EXPECT_FALSE(store.get_block(2));
}

}  // namespace
}  // namespace networking
