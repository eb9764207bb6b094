// The virtual HID bus: a directory in which each interface is a listening
// SOCK_SEQPACKET socket NAME.sock with its attributes in NAME.json. One
// message is one report. A link's claim on an interface is an exclusive
// flock on a descriptor of NAME.json that the connection keeps open with it.
// Windows builds reach the same interfaces over TCP (the attribute tcp_port;
// vhid_backend_tcp.cpp).
#pragma once

#include <memory>
#include <string>

#include "hid_backend.h"

namespace iap {

std::unique_ptr<HidBackend> CreateVhidBackend(const std::string& directory);

}  // namespace iap
