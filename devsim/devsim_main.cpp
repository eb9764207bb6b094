// iap-devsim: plays keyboards and dongles in their boot mode on a virtual HID
// bus directory until SIGTERM, SIGINT or SIGHUP.
//
//   iap-devsim --dir DIR --vid 0x1234 --pid 0x5678 --chip 0x25
//   iap-devsim --dir DIR --package res151.bin [--pair primary|secondary|both]
//   iap-devsim --dir DIR --config devices.json
//   iap-devsim --dir DIR --package res151.bin --count 8 --port 3-1
//
// --count N plays N copies of every device, as if on the N ports of a hub at
// --port: copy i has port PORT.i and is named NAME-PORT.i, with its own flash.
// --boot-on-identify MS (with --package, primary pair): a device that is
// identified under its primary identifiers resets instead of answering and is
// back after MS under the secondary ones, at the same port, as a device
// switching into its boot code does.
//
// --return-at PORT: a device that vanished (--vanish-after) comes back after
// --return-after-ms at another port, enumerated anew as NAME-PORT, with the
// flash it had; its faults stay behind.
//
// --tcp also serves every device on TCP 127.0.0.1 for Windows programs run
// under Wine (tcp_bridge.h: the token in NAME.json first, then the claim).
//
// Prints "ready" on stdout once every device listens. On exit it removes its
// files and, with --dump-flash DIR, writes DIR/NAME.S.bin for each device and
// target selector S (1 dongle, 2 keyboard A, 3 keyboard B). --load-flash DIR
// starts each device from files of that same layout; a missing file leaves
// that flash erased.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devsim_config.h"
#include "package_ids.h"
#include "private_files.h"
#include "simulator.h"
#include "tcp_bridge.h"

namespace {

using devsim::DeviceSetup;
using devsim::ParseNumber;

struct Options {
  std::string dir;
  std::string name = "dev0";
  std::string vid, pid;
  int interfaceNumber = 4;
  std::string chip = "0x25";
  std::string product;
  std::string path;
  std::string ident = "1";
  std::string infoLong = "0", infoShort = "0", chipCode1 = "0";
  int inputLength = 65, outputLength = 65;
  bool capsUnreadable = false;
  std::string config;
  std::string package;
  std::string pair = "primary";
  std::string log;
  bool tcp = false;
  std::string dumpFlash;
  std::string loadFlash;
  int count = 0;  // 0: one device, no hub
  std::string port;
  int bootOnIdentifyMs = -1;
  std::string returnAt;
  int returnAfterMs = 500;
  // Faults for every device.
  std::string busy, busyCmd, silentCmd, refuseCmd, refuseBlock, refuseVerifyBlock;
  std::string lateMs, lateCmd, garbage, garbageCount, garbageCmd, vanishAfter;
  std::string shortReply, shortReplyStatus;
};

template <typename T>
std::optional<T> Opt(const std::string& text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  return static_cast<T>(ParseNumber(text, max));
}

devsim::FaultOptions FlagFaults(const Options& o) {
  devsim::FaultOptions f;
  f.busy = Opt<int>(o.busy, 1000000);
  f.busyCommand = Opt<std::uint8_t>(o.busyCmd, 0xFF);
  f.silentCommand = Opt<std::uint8_t>(o.silentCmd, 0xFF);
  f.refuseCommand = Opt<std::uint8_t>(o.refuseCmd, 0xFF);
  f.refuseBlock = Opt<int>(o.refuseBlock, 1000000);
  f.refuseVerifyBlock = Opt<int>(o.refuseVerifyBlock, 1000000);
  f.lateMs = Opt<int>(o.lateMs, 600000);
  f.lateCommand = Opt<std::uint8_t>(o.lateCmd, 0xFF);
  if (!o.garbage.empty()) {
    f.garbage = devsim::ParseGarbageKind(o.garbage);
    if (!f.garbage) throw std::invalid_argument("--garbage must be wrong-marker, random or short");
  }
  f.garbageCount = Opt<int>(o.garbageCount, 1000000).value_or(1);
  f.garbageCommand = Opt<std::uint8_t>(o.garbageCmd, 0xFF);
  f.vanishAfter = Opt<int>(o.vanishAfter, 1000000000);
  if (!o.shortReply.empty()) devsim::ParseShortReply(o.shortReply, f);
  f.shortReplyStatus = Opt<std::uint8_t>(o.shortReplyStatus, 0xFF);
  if (f.shortReplyStatus && !f.shortReplyCommand) {
    throw std::invalid_argument("--short-reply-status needs --short-reply");
  }
  return f;
}

devsim::DeviceConfig FlagDevice(const Options& o, const std::string& name, std::uint16_t vid,
                                std::uint16_t pid, std::uint8_t chip) {
  devsim::DeviceConfig c;
  c.name = name;
  c.vendorId = vid;
  c.productId = pid;
  c.interfaceNumber = o.interfaceNumber;
  c.inputReportLength = static_cast<std::uint32_t>(o.inputLength);
  c.outputReportLength = static_cast<std::uint32_t>(o.outputLength);
  c.capsReadable = !o.capsUnreadable;
  if (!o.product.empty()) c.product = o.product;
  if (!o.path.empty()) c.path = o.path;
  c.identValue = static_cast<std::uint8_t>(ParseNumber(o.ident, 0xFF));
  for (auto& r : c.info) {
    r.infoLong = ParseNumber(o.infoLong, 0xFFFFFFFF);
    r.infoShort = static_cast<std::uint16_t>(ParseNumber(o.infoShort, 0xFFFF));
    r.chipCode = {chip, static_cast<std::uint8_t>(ParseNumber(o.chipCode1, 0xFF))};
  }
  return c;
}

std::vector<DeviceSetup> BuildDevices(const Options& o) {
  const devsim::FaultOptions flagFaults = FlagFaults(o);
  std::vector<DeviceSetup> devices;
  if (!o.config.empty()) {
    devices = devsim::LoadDeviceList(o.config);
  } else if (!o.package.empty()) {
    std::string error;
    const auto ids = devsim::ReadPackageDeviceIds(o.package, error);
    if (!ids) throw std::runtime_error(error);
    if (o.pair == "primary" || o.pair == "both") {
      devices.push_back(
          {FlagDevice(o, "primary", ids->primaryVid, ids->primaryPid, ids->chipType), {}});
    }
    if (o.pair == "secondary" || o.pair == "both") {
      devices.push_back(
          {FlagDevice(o, "secondary", ids->secondaryVid, ids->secondaryPid, ids->chipType), {}});
    }
  } else {
    if (o.vid.empty() || o.pid.empty()) {
      throw std::invalid_argument("give --vid and --pid, --package or --config");
    }
    devices.push_back({FlagDevice(o, o.name, static_cast<std::uint16_t>(ParseNumber(o.vid, 0xFFFF)),
                                  static_cast<std::uint16_t>(ParseNumber(o.pid, 0xFFFF)),
                                  static_cast<std::uint8_t>(ParseNumber(o.chip, 0xFF))),
                       {}});
  }
  if (!o.port.empty() && o.count == 0) {
    for (auto& d : devices) d.config.port = o.port;
  }
  if (o.count > 0) {
    // The copies of one device share nothing but their settings; the names
    // carry the port so that several simulators can share one directory.
    const std::string hub = o.port.empty() ? "1-1" : o.port;
    std::vector<DeviceSetup> copies;
    for (int i = 1; i <= o.count; ++i) {
      for (const auto& d : devices) {
        DeviceSetup copy = d;
        copy.config.port = hub + "." + std::to_string(i);
        copy.config.name = d.config.name + "-" + *copy.config.port;
        if (copy.config.path) copy.config.path = *copy.config.path + "&port_" + *copy.config.port;
        copies.push_back(std::move(copy));
      }
    }
    devices = std::move(copies);
  }
  // Flag faults come on top of what a device list sets.
  for (auto& d : devices) {
    const auto& f = flagFaults;
    auto& t = d.faults;
    if (f.busy) t.busy = f.busy;
    if (f.busyCommand) t.busyCommand = f.busyCommand;
    if (f.silentCommand) t.silentCommand = f.silentCommand;
    if (f.refuseCommand) t.refuseCommand = f.refuseCommand;
    if (f.refuseBlock) t.refuseBlock = f.refuseBlock;
    if (f.refuseVerifyBlock) t.refuseVerifyBlock = f.refuseVerifyBlock;
    if (f.lateMs) t.lateMs = f.lateMs;
    if (f.lateCommand) t.lateCommand = f.lateCommand;
    if (f.garbage) {
      t.garbage = f.garbage;
      t.garbageCount = f.garbageCount;
      t.garbageCommand = f.garbageCommand;
    }
    if (f.vanishAfter) t.vanishAfter = f.vanishAfter;
    if (f.shortReplyCommand) {
      t.shortReplyCommand = f.shortReplyCommand;
      t.shortReplyLength = f.shortReplyLength;
      t.shortReplyStatus = f.shortReplyStatus;
    }
  }
  return devices;
}

std::filesystem::path FlashFile(const std::string& dir, const std::string& name, int selector) {
  return std::filesystem::path(dir) / (name + "." + std::to_string(selector) + ".bin");
}

// A device's flash from DIR/NAME.S.bin, as DumpFlash writes them. A file
// may be shorter than the flash (the rest stays erased), never longer: that
// is another device's flash. Throws std::runtime_error.
devsim::Simulator::InitialFlash LoadFlash(const devsim::DeviceConfig& config,
                                          const std::string& dir) {
  devsim::Simulator::InitialFlash flash;
  const std::size_t size = config.flashSize;
  for (int selector = 1; selector <= 3; ++selector) {
    const auto file = FlashFile(dir, config.name, selector);
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) continue;
    if (status.type() != std::filesystem::file_type::regular) {
      throw std::runtime_error("--load-flash: not a regular file: " + file.string());
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(size + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw std::runtime_error("--load-flash: cannot read " + file.string());
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > size) {
      throw std::runtime_error("--load-flash: " + file.string() +
                               " is longer than the device's flash (" + std::to_string(size) +
                               " bytes)");
    }
    bytes.resize(got);
    flash[static_cast<std::size_t>(selector - 1)] = std::move(bytes);
  }
  return flash;
}

bool DumpFlash(devsim::Simulator& sim, const std::vector<DeviceSetup>& devices,
               const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  bool ok = true;
  for (const auto& d : devices) {
    devsim::Device* dev = sim.Find(d.config.name);
    if (dev == nullptr) continue;
    for (int selector = 1; selector <= 3; ++selector) {
      const auto bytes = dev->Flash(selector);
      const auto file = FlashFile(dir, d.config.name, selector);
      try {
        devsim::ReplaceFile(
            file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } catch (const std::exception& e) {
        std::cerr << "iap-devsim: cannot write " << file << ": " << e.what() << "\n";
        ok = false;
      }
    }
  }
  return ok;
}

// Another port means another name: the host sees a new interface, as when a
// device is plugged into another socket.
DeviceSetup ReturnedDevice(const DeviceSetup& gone, const std::string& port) {
  DeviceSetup back{gone.config, {}};
  back.config.port = port;
  back.config.name = gone.config.name + "-" + port;
  if (back.config.path) back.config.path = *back.config.path + "&port_" + port;
  // The bridge serves the socket that went away: the returned one is local only.
  back.config.tcpPort.reset();
  back.config.tcpToken.reset();
  return back;
}

// Until a stop signal: brings each vanished device back at `port` once it has
// been away for `afterMs`.
int WaitAndReturn(devsim::Simulator& sim, std::vector<DeviceSetup>& devices, const sigset_t& stop,
                  const std::string& port, int afterMs) {
  using Clock = std::chrono::steady_clock;
  const std::size_t original = devices.size();
  std::vector<std::optional<Clock::time_point>> goneSince(original);
  std::vector<bool> returned(original, false);
  const timespec tick{0, 20 * 1000 * 1000};
  for (;;) {
    const int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig > 0) return sig;
    for (std::size_t i = 0; i < original; ++i) {
      devsim::Device* dev = sim.Find(devices[i].config.name);
      if (returned[i] || dev == nullptr || dev->Present()) continue;
      if (!goneSince[i]) goneSince[i] = Clock::now();
      if (Clock::now() - *goneSince[i] < std::chrono::milliseconds(afterMs)) continue;
      devsim::Simulator::InitialFlash flash;
      for (int selector = 1; selector <= 3; ++selector) {
        flash[static_cast<std::size_t>(selector - 1)] = dev->Flash(selector);
      }
      DeviceSetup back = ReturnedDevice(devices[i], port);
      sim.AddDevice(back.config, flash);
      devices.push_back(std::move(back));
      returned[i] = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Plays IAP devices (keyboards, dongles) on a virtual HID bus directory"};
  app.set_version_flag("--version", std::string("iap-devsim ") + KEZ_TOOL_VERSION);
  app.add_option("--dir", o.dir, "vhid directory (default: $IAP_VHID_DIR)");
  app.add_option(
         "--name", o.name,
         "device name (NAME.sock, NAME.json); --package names its devices primary and secondary")
      ->capture_default_str();
  auto* vidOpt = app.add_option("--vid", o.vid, "vendor id, e.g. 0x1234");
  auto* pidOpt = app.add_option("--pid", o.pid, "product id");
  app.add_option("--interface", o.interfaceNumber, "USB interface number")
      ->check(CLI::Range(0, 99))
      ->capture_default_str();
  app.add_option("--chip", o.chip, "chip type (device information chip code byte 0)")
      ->capture_default_str();
  app.add_option("--product", o.product, "USB product string (absent: unreadable)");
  app.add_option("--path", o.path, "interface path to announce instead of the vhid: one");
  app.add_option("--ident", o.ident, "identification value (0..255)")->capture_default_str();
  app.add_option("--info-long", o.infoLong, "InfoLong of every selector");
  app.add_option("--info-short", o.infoShort, "InfoShort of every selector");
  app.add_option("--chip-code1", o.chipCode1, "chip code byte 1 of every selector");
  app.add_option("--input-length", o.inputLength, "input report length")->check(CLI::Range(1, 65));
  app.add_option("--output-length", o.outputLength, "output report length")
      ->check(CLI::Range(1, 4096));
  app.add_flag("--caps-unreadable", o.capsUnreadable, "make reading the capabilities fail");
  auto* configOpt = app.add_option("--config", o.config, "JSON file with a list of devices");
  auto* packageOpt = app.add_option(
      "--package", o.package, "scrambled package (resource 151) to take vid/pid and chip from");
  app.add_option("--pair", o.pair, "with --package: which identifier pairs to play")
      ->check(CLI::IsMember({"primary", "secondary", "both"}))
      ->capture_default_str();
  app.add_flag("--tcp", o.tcp,
               "also serve every device on TCP 127.0.0.1 (Windows programs under Wine); a client "
               "first sends the tcp_token of NAME.json");
  app.add_option("--log", o.log, "append every received frame to this file");
  app.add_option("--dump-flash", o.dumpFlash,
                 "on exit write each device's flash per selector here");
  app.add_option("--load-flash", o.loadFlash,
                 "start each device's flash from NAME.S.bin files here, as --dump-flash writes "
                 "them (a missing file: erased)")
      ->check(CLI::ExistingDirectory);
  app.add_option("--count", o.count, "play N copies of each device on the ports of one hub")
      ->check(CLI::Range(1, 64));
  app.add_option("--port", o.port,
                 "the device's port (USB port path such as 1-2.3); with --count the hub's, "
                 "copies at PORT.1 .. PORT.N (default 1-1)");
  auto* bootOpt = app.add_option("--boot-on-identify", o.bootOnIdentifyMs,
                                 "reset into the secondary identifiers when identified under the "
                                 "primary ones, back after this many ms")
                      ->check(CLI::Range(0, 60000));
  auto* returnOpt =
      app.add_option("--return-at", o.returnAt,
                     "a device that vanished comes back at this port, as NAME-PORT, flash kept")
          ->check([](const std::string& port) {
            const bool ok = !port.empty() && port.size() <= 32 &&
                            port.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") == std::string::npos;
            return ok ? std::string() : std::string("a port is letters, digits, '-', '_', '.'");
          });
  app.add_option("--return-after-ms", o.returnAfterMs, "... this many ms after it vanished")
      ->check(CLI::Range(0, 600000))
      ->capture_default_str()
      ->needs(returnOpt);
  app.add_option("--busy", o.busy, "the next N acknowledged commands answer busy");
  app.add_option("--busy-cmd", o.busyCmd, "... only this command");
  app.add_option("--silent-cmd", o.silentCmd, "never answer this command");
  app.add_option("--refuse-cmd", o.refuseCmd, "refuse (status 2) this command");
  app.add_option("--refuse-block", o.refuseBlock, "refuse the K-th program frame");
  app.add_option("--refuse-verify-block", o.refuseVerifyBlock, "refuse the K-th verify frame");
  app.add_option("--late-ms", o.lateMs, "answer late by this many ms");
  app.add_option("--late-cmd", o.lateCmd, "... only this command");
  app.add_option("--garbage", o.garbage, "garble replies: wrong-marker, random or short");
  app.add_option("--garbage-count", o.garbageCount, "how many replies to garble (default 1)");
  app.add_option("--garbage-cmd", o.garbageCmd, "... only of this command");
  app.add_option("--vanish-after", o.vanishAfter, "unplug after N frames");
  app.add_option("--short-reply", o.shortReply,
                 "cut every reply to command CMD to LEN bytes (1..64), given as CMD:LEN");
  app.add_option("--short-reply-status", o.shortReplyStatus,
                 "... only acknowledgements with this status (2: refused)");
  configOpt->excludes(packageOpt)->excludes(vidOpt)->excludes(pidOpt);
  packageOpt->excludes(vidOpt)->excludes(pidOpt);
  bootOpt->needs(packageOpt);
  CLI11_PARSE(app, argc, argv);

  if (o.dir.empty()) {
    if (const char* env = std::getenv("IAP_VHID_DIR")) o.dir = env;
  }
  if (o.dir.empty()) {
    std::cerr << "iap-devsim: no directory: give --dir or set IAP_VHID_DIR\n";
    return 2;
  }

  std::vector<DeviceSetup> devices;
  try {
    devices = BuildDevices(o);
  } catch (const std::exception& e) {
    std::cerr << "iap-devsim: " << e.what() << "\n";
    return 2;
  }

  std::unique_ptr<std::FILE, devsim::FileCloser> log;
  if (!o.log.empty()) {
    try {
      log = devsim::OpenForAppending(o.log);
    } catch (const std::exception& e) {
      std::cerr << "iap-devsim: cannot open log " << e.what() << "\n";
      return 1;
    }
  }

  // The service thread inherits this mask, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);  // a closed terminal also ends the session cleanly
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A reader that went away must not kill us before the files are cleaned up.
  signal(SIGPIPE, SIG_IGN);

  int exitCode = 0;
  try {
    // Windows programs (under Wine) reach every device over TCP as well, when
    // asked: a loopback port is open to every local user.
    std::optional<devsim::TcpBridge> bridge;
    if (o.tcp) bridge.emplace();
    devsim::Simulator sim(o.dir);
    if (log) {
      sim.SetLogCapacity(0);
      const auto start = std::chrono::steady_clock::now();
      sim.SetFrameSink(
          [f = log.get(), start](const std::string& name, const devsim::LoggedFrame& frame) {
            const double t = std::chrono::duration<double>(frame.time - start).count();
            std::fprintf(f, "%.6f %s conn=%d len=%zu", t, name.c_str(), frame.connection,
                         frame.bytes.size());
            for (auto b : frame.bytes) std::fprintf(f, " %02x", b);
            std::fputc('\n', f);
            std::fflush(f);
          });
    } else {
      sim.SetLogCapacity(0);  // nobody reads it; a long session must not grow without end
    }
    std::optional<devsim::PackageDeviceIds> ids;
    if (o.bootOnIdentifyMs >= 0) {
      std::string error;
      ids = devsim::ReadPackageDeviceIds(o.package, error);
      if (!ids) throw std::runtime_error(error);
    }
    for (auto& d : devices) {
      if (bridge) bridge->Serve(d.config, sim.Dir() / (d.config.name + ".sock"));
      // The flash is in place before the device appears on the bus.
      devsim::Device& dev =
          sim.AddDevice(d.config, o.loadFlash.empty() ? devsim::Simulator::InitialFlash{}
                                                      : LoadFlash(d.config, o.loadFlash));
      devsim::ApplyFaults(dev, d.faults);
      // With both pairs alike there is no other mode to reset into.
      const bool twoModes =
          ids && (ids->primaryVid != ids->secondaryVid || ids->primaryPid != ids->secondaryPid);
      if (twoModes && d.config.vendorId == ids->primaryVid &&
          d.config.productId == ids->primaryPid) {
        dev.SetHook(
            [&dev, boot = *ids, ms = o.bootOnIdentifyMs](const std::vector<std::uint8_t>& m) {
              devsim::HookAction action;
              const auto now = dev.Identifiers();
              if (m.size() > 1 && m[1] == devsim::kCmdIdentify && now.first == boot.primaryVid &&
                  now.second == boot.primaryPid) {
                action.kind = devsim::HookAction::Kind::Restart;
                action.delayMs = ms;
                action.restartVid = boot.secondaryVid;
                action.restartPid = boot.secondaryPid;
              }
              return action;
            });
      }
    }
    std::cout << "ready" << std::endl;

    if (o.returnAt.empty()) {
      int sig = 0;
      sigwait(&stopSignals, &sig);
    } else {
      WaitAndReturn(sim, devices, stopSignals, o.returnAt, o.returnAfterMs);
    }
    if (!o.dumpFlash.empty() && !DumpFlash(sim, devices, o.dumpFlash)) exitCode = 1;
  } catch (const std::exception& e) {
    std::cerr << "iap-devsim: " << e.what() << "\n";
    return 1;
  }
  return exitCode;
}
