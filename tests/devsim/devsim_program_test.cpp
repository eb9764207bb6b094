// iap-devsim as a process: ready line, package identifiers, device lists,
// flag faults, frame log, flash dumps, clean exit on SIGTERM / SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host_link.h"
#include "support/temp_dir.h"
#include "support/process.h"

namespace {

using devsimtest::Bytes;
using devsimtest::Frame;
using devsimtest::HostLink;

// One iap-devsim child with its stdout on a pipe; IAP_VHID_DIR only when
// `withEnvDir`.
class DevsimProcess {
 public:
  // When withEnvDir is false, the environment entry is the bare variable name with no "=", and
  // envDir is ignored.
  DevsimProcess(const std::vector<std::string>& args, bool withEnvDir = false,
                const std::string& envDir = "")
      : process_(Argv(args), {withEnvDir ? "IAP_VHID_DIR=" + envDir : "IAP_VHID_DIR"},
                 kez::test::StdoutPipe{}) {
    // A constructor cannot use ASSERT macros, so a failed start is thrown, and GoogleTest reports
    // the exception as a failure of the running test.
    if (!process_.Started()) throw std::runtime_error("posix_spawn failed");
  }

  // The first line of stdout, or "" when it closes or time runs out.
  std::string FirstLine(int timeoutMs = 10000) {
    return process_.StdoutLine(std::chrono::milliseconds(timeoutMs));
  }

  // Sends `sig` (0: none) and returns the exit code; -1 when it ended by a
  // signal or did not end within the time limit (then it is killed).
  int Stop(int sig, int timeoutMs = 10000) {
    // Pass 0 for a child that is expected to end by itself. Since -1 stands for "no exit code",
    // comparing with 0 also catches a crash or a hang.
    if (sig != 0) process_.Signal(sig);
    return process_.Wait(std::chrono::milliseconds(timeoutMs)).value_or(-1);
  }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    // argv[0] has to be the program itself, so the executable's path goes in front of the test's
    // arguments.
    std::vector<std::string> argv{IAP_DEVSIM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  kez::test::Process process_;
};

// Gives each test a fresh work folder with the bus folder inside it. Packages, logs and dumps are
// placed beside bus_, not in it, so an empty bus_ after exit shows that the simulator removed its
// own sockets and attribute files.
class DevsimProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = kez::test::MakeTempDir("dsim");
    bus_ = work_ / "bus";
    std::filesystem::create_directory(bus_);
  }
  // Runs after the test body's locals are destroyed, so the DevsimProcess objects are gone before
  // their folder is. remove_all deletes a symlink itself and does not follow it.
  void TearDown() override { std::filesystem::remove_all(work_); }
  // Call it only after the ready line: parse throws on a missing or half-written file, which ends
  // the test.
  nlohmann::json Attributes(const std::string& name) {
    std::ifstream in(bus_ / (name + ".json"));
    return nlohmann::json::parse(in);
  }
  std::filesystem::path work_, bus_;
};

using kez::test::ReadBytes;

TEST_F(DevsimProgram, PlaysThePackagesDevicesLogsAndDumpsFlash) {
  Bytes plain(0x200000, 0);
  // The identifiers sit little-endian from offset 14: 34 12 is vendor 0x1234 and 78 56 product
  // 0x5678 for the primary, then CD AB and 01 EF give 0xABCD and 0xEF01 for the secondary. Offset
  // 13 holds the chip type 0x2A, which the info reply must repeat.
  const Bytes head{0xAB, 0x56, 0xCE, 0x58, 0,    0x01, 1,    0x00, 0x10, 4,    0,
                   0,    0,    0x2A, 0x34, 0x12, 0x78, 0x56, 0xCD, 0xAB, 0x01, 0xEF};
  std::copy(head.begin(), head.end(), plain.begin());
  devsimtest::WriteFile(work_ / "res151.bin", devsimtest::Scramble(plain, KEZ_PACKAGE_KEY));

  DevsimProcess p({"--dir", bus_.string(), "--package", (work_ / "res151.bin").string(), "--pair",
                   "both", "--product", "Dongle", "--log", (work_ / "frames.log").string(),
                   "--dump-flash", (work_ / "dump").string()});
  ASSERT_EQ(p.FirstLine(), "ready");
  const auto primary = Attributes("primary");
  EXPECT_EQ(primary["vendor_id"], 0x1234);
  EXPECT_EQ(primary["product_id"], 0x5678);
  EXPECT_EQ(primary["interface"], 4);
  EXPECT_EQ(primary["product"], "Dongle");
  const auto secondary = Attributes("secondary");
  EXPECT_EQ(secondary["vendor_id"], 0xABCD);
  EXPECT_EQ(secondary["product_id"], 0xEF01);

  {
    // The inner scope closes the host's socket before the child is told to stop.
    HostLink host(bus_ / "primary.sock");
    const auto info = host.Exchange(Frame(0x84, {2, 0, 0, 0}));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[9], 0x2A);  // the package's chip type
    // Byte 3 of a reply is the status, 0 for success. With no reply, at(3) on the empty fallback
    // throws and fails the test instead of reading out of bounds. Address 0x1000 travels divided
    // by 16, as bytes 00 01.
    EXPECT_EQ(host.Exchange(devsimtest::Erase(0x1000, 1)).value_or(Bytes{}).at(3), 0);
    EXPECT_EQ(host.Exchange(devsimtest::Block(0x80, 0x1000, {1, 2, 3, 4})).value_or(Bytes{}).at(3),
              0);
  }
  // The dumps and the log are read only after the child has exited, so they are complete by then.
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_TRUE(std::filesystem::is_empty(bus_));

  const Bytes keyboardA = ReadBytes(work_ / "dump" / "primary.2.bin");
  // An ASSERT, because the iterators below reach offset 0x1005 and a shorter file would put them
  // past its end.
  ASSERT_EQ(keyboardA.size(), 0x100000u);
  // The fifth byte must still be erased: the write covers the four data bytes and not the zero
  // padding of the 65-byte report.
  EXPECT_EQ(Bytes(keyboardA.begin() + 0x1000, keyboardA.begin() + 0x1005),
            (Bytes{1, 2, 3, 4, 0xFF}));
  // The package was almost all zeros, so an all-0xFF dump also shows that its content was not
  // copied into this flash.
  EXPECT_EQ(ReadBytes(work_ / "dump" / "primary.1.bin"), Bytes(0x100000, 0xFF));
  EXPECT_TRUE(std::filesystem::exists(work_ / "dump" / "secondary.3.bin"));

  std::ifstream log(work_ / "frames.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // Three exchanges give three lines, so replies are not logged.
  ASSERT_EQ(lines.size(), 3u);
  // After report id 00 come command 84, length 04, the four arguments and the checksum: 0x84 +
  // 0x04 + 0x02 = 0x8A. The last 00 is the first padding byte. A search is used so that the text
  // before the device name stays free.
  EXPECT_NE(lines[0].find(" primary conn=1 len=65 00 84 04 02 00 00 00 8a 00"), std::string::npos)
      << lines[0];
}

// The bus folder and the dump folder may be shared: a name planted there, a
// link above all, never takes the simulator's writes. The attributes are the
// simulator's alone to read (they carry the TCP token), and TCP is served
// only when asked.
TEST_F(DevsimProgram, OwnFilesAreNeverWrittenThroughAPlantedLink) {
  devsimtest::WriteFile(work_ / "victim", Bytes{'v'});
  std::filesystem::create_symlink(work_ / "victim", work_ / "planted.log");
  {
    DevsimProcess refused({"--dir", bus_.string(), "--vid", "1", "--pid", "2", "--log",
                           (work_ / "planted.log").string()});
    EXPECT_EQ(refused.FirstLine(), "");
    // No signal is sent, so exit code 1 has to come from the simulator's own refusal.
    EXPECT_EQ(refused.Stop(0), 1);
  }
  std::filesystem::create_directory(work_ / "dump");
  std::filesystem::create_symlink(work_ / "victim", work_ / "dump" / "kbd.1.bin");
  // Both rounds share the dump folder. The first meets the planted link, the second the ordinary
  // file that the first left in its place.
  for (const bool tcp : {false, true}) {
    std::vector<std::string> args{"--dir",        bus_.string(),
                                  "--vid",        "1",
                                  "--pid",        "2",
                                  "--name",       "kbd",
                                  "--dump-flash", (work_ / "dump").string()};
    if (tcp) args.push_back("--tcp");
    DevsimProcess p(args);
    ASSERT_EQ(p.FirstLine(), "ready");
    struct stat st {};
    ASSERT_EQ(::stat((bus_ / "kbd.json").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto attributes = Attributes("kbd");
    EXPECT_EQ(attributes.contains("tcp_port"), tcp);
    EXPECT_EQ(attributes.contains("tcp_token"), tcp);
    if (tcp) EXPECT_EQ(attributes["tcp_token"].get<std::string>().size(), 32u);
    EXPECT_EQ(p.Stop(SIGTERM), 0);
  }
  EXPECT_EQ(ReadBytes(work_ / "victim"), Bytes{'v'});
  // Checked apart from the size, because file_size follows links and would not tell a link from a
  // real file.
  EXPECT_FALSE(std::filesystem::is_symlink(work_ / "dump" / "kbd.1.bin"));
  EXPECT_EQ(std::filesystem::file_size(work_ / "dump" / "kbd.1.bin"), 0x100000u);
}

TEST_F(DevsimProgram, DeviceListAndFlagFaults) {
  // The temporary stream closes at the end of the statement, so the list is complete on disk
  // before the child starts.
  std::ofstream(work_ / "devices.json") << R"({"devices": [
      {"name": "a", "vendor_id": "0x1111", "product_id": 1, "faults": {"silent_cmd": "0x84"}},
      {"name": "b", "vendor_id": "0x2222", "product_id": 2, "chip": 49}]})";
  // No --dir is given, so the bus folder has to come from IAP_VHID_DIR.
  DevsimProcess p({"--config", (work_ / "devices.json").string(), "--busy", "1"}, true,
                  bus_.string());
  ASSERT_EQ(p.FirstLine(), "ready");
  HostLink a(bus_ / "a.sock"), b(bus_ / "b.sock");
  // Silence is the expected result here, so a short time-out keeps the test quick.
  EXPECT_FALSE(a.Exchange(Frame(0x84, {1, 0, 0, 0}), 300));
  // The ten-byte fallback makes a missing reply read as 0, a plain mismatch with 49. This exchange
  // must not use up the one busy reply, which the next line still expects.
  EXPECT_EQ(b.Exchange(Frame(0x84, {1, 0, 0, 0})).value_or(Bytes(10)).at(9), 49);
  EXPECT_EQ(b.Exchange(Frame(0x83, {})).value_or(Bytes{}).at(3), 1);  // --busy 1
  EXPECT_EQ(b.Exchange(Frame(0x83, {})).value_or(Bytes{}).at(3), 0);
  EXPECT_EQ(p.Stop(SIGINT), 0);
  EXPECT_TRUE(std::filesystem::is_empty(bus_));
}

TEST_F(DevsimProgram, VanishesOnRequest) {
  DevsimProcess p({"--dir", bus_.string(), "--vid", "0x1234", "--pid", "0x5678", "--name", "kbd",
                   "--vanish-after", "1"});
  ASSERT_EQ(p.FirstLine(), "ready");
  HostLink host(bus_ / "kbd.sock");
  EXPECT_TRUE(host.Exchange(Frame(0x83, {})));
  // End of file gives an empty vector while a time-out gives nullopt, so this passes only if the
  // device really closed the connection.
  EXPECT_EQ(host.Recv(2000), Bytes{});
  EXPECT_FALSE(std::filesystem::exists(bus_ / "kbd.json"));
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

// A device that vanished comes back at another port as a new interface,
// with the flash it had and without its faults.
TEST_F(DevsimProgram, ReturnsAtAnotherPortWithItsFlash) {
  // The count of 3 matches the three exchanges below. None of them is 0x83, so the busy fault is
  // still unspent when the device vanishes, and the check after its return can show that it was
  // dropped.
  DevsimProcess p({"--dir",
                   bus_.string(),
                   "--vid",
                   "0x1234",
                   "--pid",
                   "0x5678",
                   "--name",
                   "kbd",
                   "--vanish-after",
                   "3",
                   "--busy",
                   "1",
                   "--busy-cmd",
                   "0x83",
                   "--return-at",
                   "2-7",
                   "--return-after-ms",
                   "50",
                   "--dump-flash",
                   (work_ / "dump").string()});
  ASSERT_EQ(p.FirstLine(), "ready");
  {
    HostLink host(bus_ / "kbd.sock");
    ASSERT_TRUE(host.Exchange(Frame(0x84, {2, 0, 0, 0})));
    EXPECT_EQ(host.Exchange(devsimtest::Erase(0x1000, 1)).value_or(Bytes{}).at(3), 0);
    EXPECT_EQ(host.Exchange(devsimtest::Block(0x80, 0x1000, {1, 2, 3, 4})).value_or(Bytes{}).at(3),
              0);
    EXPECT_EQ(host.Recv(2000), Bytes{});
  }
  const auto attributes = bus_ / "kbd-2-7.json";
  // Polls for up to 500 x 10 ms = 5 s, far above the 50 ms return delay, to allow for a slow
  // machine.
  for (int i = 0; i < 500 && !std::filesystem::exists(attributes); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(attributes));
  EXPECT_EQ(Attributes("kbd-2-7")["port"], "2-7");
  EXPECT_FALSE(std::filesystem::exists(bus_ / "kbd.json"));
  {
    HostLink host(bus_ / "kbd-2-7.sock");
    ASSERT_TRUE(host.Exchange(Frame(0x84, {2, 0, 0, 0})));
    EXPECT_EQ(host.Exchange(devsimtest::Block(0x82, 0x1000, {1, 2, 3, 4})).value_or(Bytes{}).at(3),
              0);
    EXPECT_EQ(host.Exchange(Frame(0x83, {})).value_or(Bytes{}).at(3), 0);  // no busy fault
  }
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  // The dump is named after the returned interface, "kbd" plus "-2-7", and must hold what was
  // written under the old name.
  const Bytes back = ReadBytes(work_ / "dump" / "kbd-2-7.2.bin");
  ASSERT_EQ(back.size(), 0x100000u);
  EXPECT_EQ(Bytes(back.begin() + 0x1000, back.begin() + 0x1005), (Bytes{1, 2, 3, 4, 0xFF}));
}

// Flash comes in as --dump-flash writes it (a missing file: erased) and goes
// out the same way; --short-reply cuts the replies of one command.
TEST_F(DevsimProgram, LoadsFlashAndCutsReplies) {
  std::filesystem::create_directory(work_ / "start");
  // The file is only 0x1004 bytes long, far below the full flash size, so this also covers a short
  // image.
  Bytes keyboardA(0x1000, 0xFF);
  keyboardA.insert(keyboardA.end(), {1, 2, 3, 4});
  devsimtest::WriteFile(work_ / "start" / "kbd.2.bin", keyboardA);
  DevsimProcess p({"--dir", bus_.string(), "--vid", "0x1234", "--pid", "0x5678", "--name", "kbd",
                   "--load-flash", (work_ / "start").string(), "--dump-flash",
                   (work_ / "dump").string(), "--short-reply", "0x84:2"});
  ASSERT_EQ(p.FirstLine(), "ready");
  {
    HostLink host(bus_ / "kbd.sock");
    EXPECT_EQ(host.Exchange(Frame(0x84, {2, 0, 0, 0})), (Bytes{0x00, 0x04}));
    // Another command still gets the full 65 bytes, so the cut applies to 0x84 alone.
    EXPECT_EQ(host.Exchange(Frame(0x83, {})).value_or(Bytes{}).size(), 65u);
  }
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  // What the short image did not cover is expected as erased, so the expected bytes are padded
  // with 0xFF to 1 MiB.
  keyboardA.resize(0x100000, 0xFF);
  EXPECT_EQ(ReadBytes(work_ / "dump" / "kbd.2.bin"), keyboardA);
  EXPECT_EQ(ReadBytes(work_ / "dump" / "kbd.1.bin"), Bytes(0x100000, 0xFF));
}

TEST_F(DevsimProgram, RefusesBadInvocations) {
  std::ofstream(work_ / "bad.json") << "[{\"name\": \"x\"}]";
  devsimtest::WriteFile(work_ / "junk.bin", Bytes(4096, 0x11));
  const std::string dir = bus_.string();
  // The last argument of each case is printed when a check fails. Some values lie just past a
  // limit: 0x10000 does not fit a 16-bit identifier, and reply lengths 0 and 65 are both refused.
  const std::vector<std::vector<std::string>> cases = {
      {"--vid", "1", "--pid", "2"},  // no directory at all
      {"--dir", dir, "--vid", "1"},
      {"--dir", dir, "--vid", "0x10000", "--pid", "2"},
      {"--dir", dir, "--package", (work_ / "missing.bin").string()},
      {"--dir", dir, "--package", (work_ / "junk.bin").string()},
      {"--dir", dir, "--config", (work_ / "bad.json").string()},
      {"--dir", dir, "--vid", "1", "--pid", "2", "--garbage", "loud"},
      {"--dir", dir, "--config", (work_ / "bad.json").string(), "--vid", "1"},
      {"--dir", dir, "--vid", "1", "--pid", "2", "--short-reply", "0x82"},
      {"--dir", dir, "--vid", "1", "--pid", "2", "--short-reply", "0x82:0"},
      {"--dir", dir, "--vid", "1", "--pid", "2", "--short-reply", "0x82:65"},
      {"--dir", dir, "--vid", "1", "--pid", "2", "--short-reply-status", "2"},
      {"--dir", dir, "--vid", "1", "--pid", "2", "--load-flash", (work_ / "missing").string()},
      {"--dir", dir, "--vid", "1", "--pid", "2", "--return-at", "../up"},
      {"--dir", dir, "--vid", "1", "--pid", "2", "--return-after-ms", "10"},
      // Longer than the device's 1 MiB flash: another device's flash.
      {"--dir", dir, "--vid", "1", "--pid", "2", "--name", "big", "--load-flash",
       (work_ / "flash").string()},
  };
  // The table above holds only path strings, so this folder may be made after it, but it must
  // exist before the loop starts a child.
  std::filesystem::create_directory(work_ / "flash");
  devsimtest::WriteFile(work_ / "flash" / "big.2.bin", Bytes(0x100001, 0));
  for (const auto& args : cases) {
    DevsimProcess p(args);
    EXPECT_EQ(p.FirstLine(), "") << args.back();
    EXPECT_NE(p.Stop(0), 0) << args.back();
    // A refused start must leave nothing behind, since the next case uses the same bus folder.
    EXPECT_TRUE(std::filesystem::is_empty(bus_)) << args.back();
  }
}

}  // namespace
