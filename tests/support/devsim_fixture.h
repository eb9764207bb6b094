// The fixture of the tests that run iap-devsim as its own process: a private
// directory per test with the virtual bus in it, the simulator started there
// and programs run against it. The test target defines KEZ_DEVSIM, the path
// of iap-devsim.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/devsim_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kez::test {

class DevsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kezd");
    std::filesystem::create_directory(Bus());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The virtual bus directory (IAP_VHID_DIR of the programs on it).
  std::filesystem::path Bus() const { return dir_ / "bus"; }

  // iap-devsim --dir Bus() `args`..., its output in TAG.out and TAG.err;
  // fails the test unless it gets ready.
  std::unique_ptr<DevsimProcess> StartDevsim(const std::vector<std::string>& args,
                                             const std::string& tag = "sim") {
    auto sim = std::make_unique<DevsimProcess>(KEZ_DEVSIM, Bus(), args, dir_ / (tag + ".out"),
                                               dir_ / (tag + ".err"));
    [&] {
      ASSERT_TRUE(sim->Started());
      ASSERT_TRUE(sim->Ready()) << sim->Err();
    }();
    return sim;
  }

  // Runs `argv` to its end (killed after `limit`) with `env`; its exit code,
  // and what it printed in `out` and `err`.
  std::optional<int> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string& out, std::string& err, std::chrono::milliseconds limit) {
    Process program(argv, env, dir_ / "tool.out", dir_ / "tool.err");
    EXPECT_TRUE(program.Started());
    const auto code = program.Wait(limit);
    out = program.Out();
    err = program.Err();
    return code;
  }

  std::filesystem::path dir_;
};

}  // namespace kez::test
