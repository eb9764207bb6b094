// kez-iaptool's list and caps over the native backend, run as a child process
// under the same umockdev testbed (the child inherits the preload library and
// the testbed, and this process's handlers serve its reads and ioctls).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "emulated_hid.h"

namespace {

using kez::test::Bytes;
using kez::test::EmulatedHidBus;
using kez::test::IapDescriptor;
using kez::test::KeyboardDescriptor;

// Runs the kez-iaptool executable through the shell and checks its exit code and what it prints. A
// test first plugs devices into the emulated bus or writes descriptor files into a temporary
// directory of its own, then calls Run. Run sends the child's two output streams to files in that
// directory, waits for the child to end and reads both back into an Outcome. Devices have to be on
// the bus before Run, because the call returns only after the tool has finished.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class NativeCli : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the string has to be mutable, and it
    // holds the real directory name only after the call.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kez-native-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code passed in, a failed removal does not throw out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string Slurp(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Arguments are the test's own paths and words: quoted, never from outside.
  Outcome Run(const std::string& arguments) {
    // The names are fixed, so a second Run in one test overwrites the first one's files; the
    // Outcome therefore holds copies of the text.
    const auto out = dir_ / "out";
    const auto err = dir_ / "err";
    const std::string command = std::string("'") + KEZ_IAPTOOL + "' " + arguments + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    Outcome outcome;
    // system returns a wait status, not an exit code: on Linux an exit with 4 arrives as 0x0400
    // and is unpacked to 4. A shell that could not be started or did not exit normally gives -1.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = Slurp(out);
    outcome.err = Slurp(err);
    return outcome;
  }

  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const auto file = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the tool opens the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return "'" + file.string() + "'";
  }

  EmulatedHidBus bus;
  std::filesystem::path dir_;
};

TEST_F(NativeCli, ListWithoutDevicesSaysSo) {
  const Outcome result = Run("list");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "No HID interfaces found.\n");
}

TEST_F(NativeCli, ListShowsTheIapInterface) {
  bus.AddUsbDevice(
      {0x4B45, 0x5A01, "KEZ Receiver", {{0, KeyboardDescriptor()}, {4, IapDescriptor()}}});
  const Outcome result = Run("list");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("/dev/hidraw0&vid_4b45&pid_5a01&mi_00\n"), std::string::npos)
      << result.out;
  // 65 is 64 data bytes plus one for the report id, counted even though these reports are not
  // numbered. The expected text stops in the middle of a line, so what follows "IAP interface" is
  // not checked.
  EXPECT_NE(result.out.find("/dev/hidraw1&vid_4b45&pid_5a01&mi_04\n"
                            "  interface 4  port 1-1  id 4b45:5a01  reports in 65 out 65\n"
                            "  product \"KEZ Receiver\"\n"
                            "  IAP interface"),
            std::string::npos)
      << result.out;
}

TEST_F(NativeCli, CapsPrintsEachTopLevelCollection) {
  Outcome result = Run("caps " + WriteFile("iap.bin", IapDescriptor()));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "collection 1: usage page 0xFF00 usage 0x0001 input 65 output 65 feature 0\n");

  Bytes two = KeyboardDescriptor();
  const Bytes iap = IapDescriptor();
  // Descriptors placed back to back read as one descriptor with two top-level collections,
  // numbered in file order.
  two.insert(two.end(), iap.begin(), iap.end());
  result = Run("caps " + WriteFile("two.bin", two));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "collection 1: usage page 0x0001 usage 0x0006 input 9 output 2 feature 0\n"
            "collection 2: usage page 0xFF00 usage 0x0001 input 65 output 65 feature 0\n");

  // Refused input: exit status 4.
  result = Run("caps " + WriteFile("cut.bin", Bytes(iap.begin(), iap.end() - 1)));
  EXPECT_EQ(result.exitCode, 4);
  // One missing byte refuses the whole file: no partial listing reaches standard output.
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("not a well-formed HID report descriptor"), std::string::npos)
      << result.err;

  result = Run("caps '" + (dir_ / "missing.bin").string() + "'");
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_NE(result.err.find("cannot be opened"), std::string::npos) << result.err;
}

}  // namespace
