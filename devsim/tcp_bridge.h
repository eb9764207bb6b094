// Serves simulated devices to Windows programs (run under Wine), when asked
// (iap-devsim --tcp): each device also listens on TCP 127.0.0.1 at a port the
// system picks, announced as tcp_port in NAME.json. A TCP connection stands
// for one open handle: the bridge opens the device's NAME.sock for it and
// relays reports both ways, so the device logic, its faults and its flash are
// exactly those of the virtual bus.
//
// Framing on the stream, both directions: every report is one message of a
// 2-byte little-endian length (1 to 65535) followed by that many bytes. A
// device that goes away closes its socket; the bridge then closes the TCP
// connection, and the host sees the end of the stream.
//
// Any local user can reach a loopback port, so nothing is relayed before the
// client has proved it may read NAME.json (mode 0600): its first message is
// the random tcp_token written there. The bridge then takes the link's
// exclusive claim for the client, the very flock on NAME.json that UNIX
// clients take, and answers with one message of one byte: 0, the claim is
// the client's and reports flow; 1, another link holds it (the connection
// then ends). A wrong token, or none within kTokenWaitMs, ends the connection
// without an answer.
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
  // in config.tcpPort and a fresh token in config.tcpToken, before the device
  // is added (its NAME.json then carries both). Throws std::system_error.
  void Serve(DeviceConfig& config, const std::filesystem::path& socketPath);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
