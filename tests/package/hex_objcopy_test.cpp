// The converter against binutils: for images below 0x08000000, objcopy's flat
// output (from the lowest address, gaps filled with 0) must equal the work
// area from LowestAddress up to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "hex_to_bin.h"
#include "support/file_contents.h"
#include "support/hex_writer.h"

namespace kez {
namespace {

namespace fs = std::filesystem;

struct Block {
  std::uint32_t address;
  std::vector<std::uint8_t> data;
};

// Non-overlapping blocks with gaps, all inside the 2 MiB work area.
std::vector<Block> RandomBlocks(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Block> blocks;
  // Even the largest draws fit: a start of 0x30000, eight blocks of 5000 bytes and seven gaps of
  // 0x12000 add up to 752704, well below 2097152.
  std::uint32_t address = std::uniform_int_distribution<std::uint32_t>(0, 0x30000)(rng);
  const int count = std::uniform_int_distribution<int>(1, 8)(rng);
  for (int i = 0; i < count; ++i) {
    Block b;
    b.address = address;
    b.data.resize(std::uniform_int_distribution<std::size_t>(1, 5000)(rng));
    for (auto& byte : b.data) byte = static_cast<std::uint8_t>(rng());
    // The gap is at least 1, so blocks never touch. It may exceed 64 KiB, which makes the upper
    // half of the address change between blocks.
    address += static_cast<std::uint32_t>(b.data.size()) +
               std::uniform_int_distribution<std::uint32_t>(1, 0x12000)(rng);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

using test::ReadBytes;

class HexAgainstObjcopy : public ::testing::TestWithParam<unsigned> {};

TEST_P(HexAgainstObjcopy, SameBytes) {
  const std::string objcopy = KEZ_OBJCOPY;
  if (objcopy.empty()) GTEST_SKIP() << "objcopy not found at configure time";
  const unsigned seed = GetParam();
  // Seeded differently from RandomBlocks, so record lengths do not follow the block data. Each
  // block gets its own length from 1 to 64.
  std::mt19937 rng(seed * 31);

  std::string text;
  for (const Block& b : RandomBlocks(seed))
    text +=
        test::HexImage(b.address, b.data, std::uniform_int_distribution<std::size_t>(1, 64)(rng));
  text += test::EofRecord();

  // The random number and the seed keep test processes that run at the same time out of each
  // other's files.
  const fs::path dir =
      fs::temp_directory_path() /
      ("kez_hex_objcopy_" + std::to_string(std::random_device{}()) + "_" + std::to_string(seed));
  fs::create_directories(dir);
  const fs::path hex = dir / "image.hex";
  const fs::path bin = dir / "image.bin";
  std::ofstream(hex, std::ios::binary) << text;
  const std::string command =
      "'" + objcopy + "' -I ihex -O binary '" + hex.string() + "' '" + bin.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // Read into memory before the directory is removed.
  const auto expected = ReadBytes(bin);
  fs::remove_all(dir);

  std::vector<std::uint8_t> work(kHexWorkAreaSize);
  std::uint32_t end = 0, lowest = 0;
  ASSERT_EQ(HexToBin(reinterpret_cast<const std::uint8_t*>(text.data()),
                     static_cast<std::uint32_t>(text.size()), work.data(), end, lowest),
            1);
  ASSERT_LE(lowest, end);
  // end is exclusive, so this slice has end - lowest bytes, the same span objcopy writes.
  const std::vector<std::uint8_t> ours(work.begin() + lowest, work.begin() + end);
  ASSERT_EQ(ours.size(), expected.size());
  EXPECT_TRUE(ours == expected);
}

// Range excludes its upper bound, so the seeds are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Seeds, HexAgainstObjcopy, ::testing::Range(1u, 9u));

}  // namespace
}  // namespace kez
