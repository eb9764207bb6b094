// Serves simulated devices to Windows programs (run under Wine): each device
// also listens on TCP 127.0.0.1 at a port the system picks, announced as
// tcp_port in NAME.json. A TCP connection stands for one open handle: the
// bridge opens the device's NAME.sock for it and relays reports both ways,
// so the device logic, its faults and its flash are exactly those of the
// virtual bus.
//
// Framing on the stream, both directions: every report is one message of a
// 2-byte little-endian length (1 to 65535) followed by that many bytes. A
// device that goes away closes its socket; the bridge then closes the TCP
// connection, and the host sees the end of the stream.
#pragma once

#include <filesystem>
#include <memory>

#include "simulator.h"

namespace devsim {

class TcpBridge {
 public:
  // Starts the relay thread. Throws std::system_error.
  TcpBridge();
  // Closes every listener and connection and stops the thread.
  ~TcpBridge();
  TcpBridge(const TcpBridge&) = delete;
  TcpBridge& operator=(const TcpBridge&) = delete;

  // Listens for the device whose socket is `socketPath` and stores the port
  // in config.tcpPort, before the device is added (its NAME.json then
  // carries it). Throws std::system_error.
  void Serve(DeviceConfig& config, const std::filesystem::path& socketPath);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
