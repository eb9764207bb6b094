// The device simulator: plays keyboards and dongles in their boot (IAP) mode on
// a virtual HID bus directory, for tests in-process and for iap-devsim.
//
// Each device is one vhid interface: NAME.sock (AF_UNIX, SOCK_SEQPACKET, the
// device listens) and NAME.json (attributes, written atomically after the
// socket listens). One service thread per Simulator serves every connection of
// every device; a connection is one open handle of the host, every received
// message one output report, every reply one input report. As on a real host,
// every input report goes to every open connection of the interface, not only
// to the one whose frame it answers.
//
// Device behaviour, one reply per frame unless a fault says otherwise
// (frame = report bytes 1..64: command, L, L argument bytes, checksum):
//   0x5A identify  args = the 8-byte tool text or the 7-byte customer text
//                  -> A5 01 <identValue>. Any other text is refused (0F status 2)
//                  at once, so a host with the wrong text fails fast instead of
//                  waiting out its read time limit.
//   0x84 info      args = selector 0 0 0, selector 1..3
//                  -> 04 08 <8-byte record of that selector>; the selector also
//                  becomes the target of erase/program/verify/end. Other
//                  selectors are refused and leave the target unchanged.
//   0x81 erase     args = address/16 LE, count LE (4096-byte units): fills
//                  [address, address + count*4096) of the target's flash with
//                  0xFF. A range past the end of flash is refused, nothing erased.
//   0x80 program   args = block address/16 LE, n = L-2 data bytes. Flash cells
//                  only go from 1 to 0 when written (new = old AND data), as in
//                  NOR flash: programming over unerased bytes shows up in verify.
//   0x82 verify    same layout; status 2 when the flash differs.
//   0x83 end, 0xC0-0xC2, 0xE0-0xE6: acknowledged (0F status 0).
// Every acknowledgement is 0F 01 <status>. Refusals (status 2): a bad checksum,
// L above 61, an argument length the command does not take, an unknown command
// code, a message whose length is not the output report length, a block
// outside flash. Replies carry report id 0, the reply length byte and a
// checksum like the host's frames, cut to the input report length.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

inline constexpr std::size_t kReportLength = 65;
inline constexpr std::size_t kDefaultFlashSize =
    0x100000;  // 1 MiB: block addresses carry bits 4-19

inline constexpr std::uint8_t kCmdIdentify = 0x5A;
inline constexpr std::uint8_t kCmdProgram = 0x80;
inline constexpr std::uint8_t kCmdErase = 0x81;
inline constexpr std::uint8_t kCmdVerify = 0x82;
inline constexpr std::uint8_t kCmdEnd = 0x83;
inline constexpr std::uint8_t kCmdGetDevInfo = 0x84;

inline constexpr std::uint8_t kReplyAck = 0x0F;
inline constexpr std::uint8_t kReplyInfo = 0x04;
inline constexpr std::uint8_t kReplyIdentify = 0xA5;
inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusBusy = 1;
inline constexpr std::uint8_t kStatusRefused = 2;

// The 8-byte device-information record for one selector, as sent in reply
// bytes 3-10.
struct InfoRecord {
  std::uint32_t infoLong = 0;
  std::uint16_t infoShort = 0;
  std::array<std::uint8_t, 2> chipCode{0x25, 0x00};
};

struct DeviceConfig {
  std::string name;  // NAME of NAME.sock / NAME.json: letters, digits, '-', '_', '.'
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  int interfaceNumber = 4;
  std::uint32_t inputReportLength = 65;
  std::uint32_t outputReportLength = 65;
  bool capsReadable = true;
  std::optional<std::string> product;  // absent: the product string cannot be read
  std::optional<std::string> path;     // absent: vhid:NAME&vid_%04x&pid_%04x&mi_%02d
  std::optional<std::string> port;     // where it is plugged in; absent: the host takes NAME
  std::uint8_t identValue = 0x01;      // 0 allowed: the host then takes it for no IAP
  std::array<InfoRecord, 3> info{};    // selectors 1, 2, 3
  std::size_t flashSize = kDefaultFlashSize;
  // Also served over TCP on 127.0.0.1 at this port (tcp_bridge.h), announced
  // as tcp_port in NAME.json, with the token a TCP client must send first
  // as tcp_token.
  std::optional<std::uint16_t> tcpPort;
  std::optional<std::string> tcpToken;
};

// Sets the chip code byte 0 of all three selectors.
void SetChipType(DeviceConfig& config, std::uint8_t chip);
// The interface path the host sees for this configuration.
std::string InterfacePath(const DeviceConfig& config);

enum class GarbageKind {
  WrongMarker,  // the right reply with byte 1 changed to a marker nobody uses
  RandomBytes,  // 65 random bytes (byte 1 never a valid marker)
  Short,        // only report id and marker: 2 bytes
};

// A fault applies to the frames it matches: frames of `command` (any command
// when absent; for Busy any acknowledged command when absent). The first
// `skip` matching frames pass untouched, the next `count` (-1: all later ones)
// are affected. The first active content fault (Busy, Refuse, Silent, Garbage)
// decides the reply; a Late fault delays whatever reply there is. Busy,
// Refuse and Silent frames are not executed; Garbage and Late ones are.
// A ShortReply fault cuts whatever reply there is (busy and refused ones
// included) to `replyLength` bytes; with `status` it matches only
// acknowledgements carrying that status, and only those count.
struct Fault {
  enum class Kind { Busy, Refuse, Silent, Late, Garbage, ShortReply };
  Kind kind = Kind::Busy;
  std::optional<std::uint8_t> command;
  int skip = 0;
  int count = -1;
  int delayMs = 0;                                 // Late
  GarbageKind garbage = GarbageKind::WrongMarker;  // Garbage
  std::size_t replyLength = 2;                     // ShortReply: 1..64
  std::optional<std::uint8_t> status;              // ShortReply
};

struct LoggedFrame {
  std::chrono::steady_clock::time_point time;
  int connection = 0;               // serial number of the connection, from 1
  std::vector<std::uint8_t> bytes;  // the message as received
};

struct Counters {
  int connections = 0;  // accepted since the simulator started
  int frames = 0;       // messages received
  int replies = 0;      // input reports sent (each to every open connection)
  int busy = 0;         // busy replies sent
  int refused = 0;      // status-2 replies sent (faults and checks)
  int verifyMismatches = 0;
  std::map<std::uint8_t, int> byCommand;  // frames received per command byte
};

// What the per-frame hook wants done with one frame.
struct HookAction {
  enum class Kind {
    Default,  // handle as usual (faults included)
    Reply,    // send `reply` (as is, not executed), after delayMs
    Silent,   // drop the frame
    Vanish,   // unplug the device now, no reply
    Restart,  // unplug now, no reply; back after delayMs as restartVid/restartPid
  };
  Kind kind = Kind::Default;
  std::vector<std::uint8_t> reply;
  int delayMs = 0;
  // Restart: the identifiers it comes back with (a device that resets into
  // its boot code enumerates anew, at the same port, possibly as another
  // product). Flash, name and port are kept.
  std::uint16_t restartVid = 0;
  std::uint16_t restartPid = 0;
};
// Called on the service thread without any simulator lock held, so it may use
// the Device's accessors (but not Unplug/Plug: return Vanish instead).
using FrameHook = std::function<HookAction(const std::vector<std::uint8_t>& message)>;

// Called on the service thread for every received message (iap-devsim --log).
using FrameSink = std::function<void(const std::string& deviceName, const LoggedFrame& frame)>;

class Simulator;

// One simulated device. Owned by its Simulator and valid as long as it; all
// member functions are thread-safe.
class Device {
 public:
  // Only a Simulator makes devices.
  class Key {
    friend class Simulator;
    Key() = default;
  };
  Device(Key, Simulator& owner, DeviceConfig config);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceConfig& Config() const;
  // The identifiers it is enumerated with now: those of the configuration
  // until a Restart action changes them.
  std::pair<std::uint16_t, std::uint16_t> Identifiers() const;
  std::filesystem::path SocketPath() const;
  std::filesystem::path JsonPath() const;

  // Whether the device's files are in place (false after Unplug or a vanish).
  bool Present() const;
  // Pulls the plug: removes NAME.json, then NAME.sock, then closes every
  // connection and the listening socket. The host then sees EOF / EPIPE, and
  // by then the device is gone from the directory.
  void Unplug();
  // Plugs it back in (flash, target and log are kept). Throws std::system_error.
  void Plug();

  // Faults.
  void AddFault(const Fault& fault);
  void BusyNext(int count, std::optional<std::uint8_t> command = std::nullopt);
  void Refuse(std::uint8_t command, int count = -1);
  // The k-th frame (1 = the next) of `command` from now on is refused.
  void RefuseNth(std::uint8_t command, int k);
  void Silence(std::uint8_t command, int count = -1);
  void ReplyLate(int delayMs, std::optional<std::uint8_t> command = std::nullopt, int count = -1);
  void Garbage(GarbageKind kind, int count = 1, std::optional<std::uint8_t> command = std::nullopt);
  // Cuts replies to `command` to `length` bytes (1..64), only acknowledgements
  // with `status` when given. Throws std::invalid_argument for another length.
  void ShortReply(std::uint8_t command, std::size_t length,
                  std::optional<std::uint8_t> status = std::nullopt, int count = -1);
  // After `frames` more frames (the last one still answered) the device
  // unplugs itself; 0 unplugs it now.
  void VanishAfter(int frames);
  void SetHook(FrameHook hook);
  void ClearFaults();  // faults, vanish countdown and hook

  // Device state.
  std::vector<std::uint8_t> Flash(int selector) const;  // a copy; selector 1..3
  void WriteFlash(int selector, std::size_t offset, const std::vector<std::uint8_t>& bytes);
  int Target() const;  // selector of the last accepted device-information request
  void SetIdentValue(std::uint8_t value);
  void SetInfo(int selector, const InfoRecord& record);

  // Observation.
  Counters GetCounters() const;
  std::vector<LoggedFrame> FrameLog() const;
  void ClearLog();
  // Waits until at least `count` frames arrived since the start or the last
  // ClearLog; false on time-out.
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections currently open.
  int OpenConnections() const;

 private:
  friend class Simulator;
  struct State;
  Simulator& owner_;
  std::unique_ptr<State> state_;
};

class Simulator {
 public:
  // Serves devices in `dir` (created if missing). Throws std::system_error.
  explicit Simulator(std::filesystem::path dir);
  // Stops the service thread and unplugs every device (removes its files).
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::filesystem::path& Dir() const;

  // Adds a device and plugs it in: when this returns, NAME.sock listens and
  // NAME.json is in place. Throws std::invalid_argument for a bad
  // configuration (name, duplicate name, report lengths) and std::system_error
  // when its files cannot be made.
  Device& AddDevice(const DeviceConfig& config);
  // The same, with flash contents in place before the device appears: per
  // selector 1..3 the bytes from offset 0 (the rest erased). Throws
  // std::invalid_argument for contents longer than the flash.
  using InitialFlash = std::array<std::vector<std::uint8_t>, 3>;
  Device& AddDevice(const DeviceConfig& config, const InitialFlash& flash);
  Device* Find(const std::string& name);

  void SetFrameSink(FrameSink sink);
  // Keeps at most this many frames per device in FrameLog (the oldest go
  // first); the counters and the frame sink see every frame. Unbounded by
  // default; a long-running iap-devsim keeps none and logs through the sink.
  void SetLogCapacity(std::size_t frames);

 private:
  friend class Device;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
