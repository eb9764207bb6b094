// kez-iaptool upgrade: the window's one-click upgrade on a terminal. Runs the
// same worker synchronously; message boxes become lines (errors on stderr),
// the progress bar a redrawn line on a terminal or plain lines otherwise.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "package/package_state.h"
#include "package/resources.h"
#include "package/ui_seam.h"
#include "platform/hid_access.h"
#include "upgrade/iap_api.h"
#include "upgrade/progress.h"
#include "upgrade/upgrade_context.h"
#include "upgrade/upgrade_worker.h"

namespace kez::cli {

namespace {

// The embedded resources, with some ids replaced by files.
class OverlayResources final : public ResourceProvider {
 public:
  explicit OverlayResources(const ResourceProvider& base) : base_(base) {}
  void Replace(int id, std::vector<std::uint8_t> bytes) { files_[id] = std::move(bytes); }
  std::optional<std::span<const std::uint8_t>> Find(int id) const override {
    const auto it = files_.find(id);
    if (it != files_.end()) return std::span<const std::uint8_t>(it->second);
    return base_.Find(id);
  }

 private:
  const ResourceProvider& base_;
  std::map<int, std::vector<std::uint8_t>> files_;
};

// Mirrors the library's choice of backend.
bool UsesVirtualBus() {
  const char* dir = std::getenv("IAP_VHID_DIR");
  std::error_code ec;
  return dir != nullptr && std::filesystem::is_directory(dir, ec);
}

// The window takes its first language from the system (Chinese for the PRC
// locale) until the package names its own.
bool SystemLanguageIsChinese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value).rfind("zh_CN", 0) == 0;
  }
  return false;
}

// The UI seam on a terminal. The progress "timer" is a thread that polls the
// library's counter every 200 ms while it runs, as the window's timer does.
class TerminalUi final : public UiSeam {
 public:
  explicit TerminalUi(IapApi& iap) : iap_(iap), tty_(isatty(STDOUT_FILENO) == 1) {
    ticker_ = std::thread([this] { TickLoop(); });
  }
  ~TerminalUi() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    ticker_.join();
    std::lock_guard lock(mutex_);
    EndBarLine();
  }

  void ShowMessage(const UiMessage& message) override {
    std::lock_guard lock(mutex_);
    EndBarLine();
    std::FILE* out = message.caption == "Error" ? stderr : stdout;
    std::fprintf(out, "%s: %s\n", message.caption.c_str(), message.text.c_str());
    std::fflush(out);
  }
  void SetStatusText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    EndBarLine();
    std::printf("Status: %s\n", text.c_str());
    std::fflush(stdout);
  }
  void SetStartButton(int, bool) override {}
  void SetProgress(ProgressMode mode, int position) override {
    std::lock_guard lock(mutex_);
    ++generation_;
    running_ = mode == ProgressMode::Restart;
    Draw(position, mode == ProgressMode::Restart);
    wake_.notify_all();
  }
  void StopProgressTimer() override {
    std::lock_guard lock(mutex_);
    ++generation_;
    running_ = false;
    wake_.notify_all();
  }

 private:
  void TickLoop() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (!running_) {
        wake_.wait(lock, [this] { return quit_ || running_; });
        continue;
      }
      // A restart begins a new period, as restarting a window timer does.
      const auto generation = generation_;
      if (wake_.wait_for(lock, kProgressTickPeriod,
                         [&] { return quit_ || generation_ != generation; })) {
        continue;
      }
      lock.unlock();
      const int value = ProgressTickValue(iap_.GetProgress());
      lock.lock();
      if (running_ && generation_ == generation) Draw(value, false);
    }
  }

  // Called with mutex_ held.
  void Draw(int value, bool restart) {
    if (tty_) {
      if (!restart && barShown_ && value == lastPrinted_) return;
      lastPrinted_ = value;
      constexpr int kWidth = 40;
      const int filled = value * kWidth / 100;
      std::printf("\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                  std::string(static_cast<std::size_t>(kWidth - filled), '.').c_str(), value);
      std::fflush(stdout);
      barShown_ = true;
      return;
    }
    // Without a terminal: a line at each restart and every 10 points, and 100.
    if (restart || lastPrinted_ < 0 || value >= lastPrinted_ + 10 || value < lastPrinted_ ||
        (value == 100 && lastPrinted_ != 100)) {
      std::printf("Progress: %d%%\n", value);
      std::fflush(stdout);
      lastPrinted_ = value;
    }
  }
  void EndBarLine() {
    if (barShown_) {
      std::printf("\n");
      std::fflush(stdout);
      barShown_ = false;
    }
  }

  IapApi& iap_;
  const bool tty_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool running_ = false;
  unsigned generation_ = 0;
  bool barShown_ = false;
  int lastPrinted_ = -1;
  std::thread ticker_;
};

struct UpgradeOptions {
  std::string package;
  std::string keyboardA;
  std::string keyboardB;
};

int RunUpgradeCommand(const UpgradeOptions& options) {
  OverlayResources resources(EmbeddedResources());
  const std::pair<const std::string*, int> files[] = {
      {&options.package, kPackageResourceId},
      {&options.keyboardA, kKeyboardAResourceId},
      {&options.keyboardB, kKeyboardBResourceId},
  };
  for (const auto& [path, id] : files) {
    if (path->empty()) continue;
    // A resource is never longer than the image buffer.
    std::string error;
    auto bytes = ReadWholeFile(*path, kImageBufferSize, error);
    if (!bytes) {
      std::fprintf(stderr, "kez-iaptool upgrade: error: %s\n", error.c_str());
      return 2;
    }
    resources.Replace(id, std::move(*bytes));
  }

  PackageState state;
  state.UiLanguage.store(SystemLanguageIsChinese() ? 1 : 0);
  LibraryIapApi iap;
  int result = 0;
  {
    TerminalUi ui(iap);
    UpgradeContext ctx(state, ui, iap, resources);
    result = RunUpgrade(ctx);
  }
  if (result == 0 && !UsesVirtualBus()) {
    // A device that is plugged in but not ours to open looks like no device.
    const std::string advice = iap::HidAccessAdvice(iap::FindDeniedHidNodes());
    if (!advice.empty()) std::fprintf(stderr, "%s", advice.c_str());
  }
  return result != 0 ? 0 : 1;
}

}  // namespace

void RegisterUpgradeCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<UpgradeOptions>();
  CLI::App* cmd = app.add_subcommand(
      "upgrade",
      "Upgrade every target the package enables (keyboard A, keyboard B, dongle), as the "
      "window's Start button does");
  cmd->add_option("--package", options->package,
                  "Package resource file (scrambled, as resource 151) instead of the embedded one");
  cmd->add_option("--keyboard-a", options->keyboardA,
                  "Keyboard A image resource file (as resource 152)");
  cmd->add_option("--keyboard-b", options->keyboardB,
                  "Keyboard B image resource file (as resource 153)");
  cmd->callback([options, &exitCode] { exitCode = RunUpgradeCommand(*options); });
}

}  // namespace kez::cli
