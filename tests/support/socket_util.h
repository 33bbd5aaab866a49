#pragma once
/// Small POSIX socket helpers shared by the test servers.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/fake_server.h"

namespace yav::test {

/// A listening TCP socket on 127.0.0.1:`port` (0: any free port); stores the
/// bound port in `bound`. Throws std::runtime_error on failure.
int listenLoopback(uint16_t port, uint16_t* bound);

/// A connected socket to 127.0.0.1:`port`, or -1. `source`: the local
/// address to connect from ("127.0.0.2": all of 127/8 is this host), so
/// that the server sees another peer.
int connectLoopback(uint16_t port, const char* source = nullptr);

/// Blocks SIGPIPE in the calling thread, so that writing to a socket the
/// peer closed fails with EPIPE instead of killing the test process. Only
/// this thread is affected; processes the tests start keep their default.
void blockSigpipeInThisThread();

/// Writes all of `data`; false when the peer is gone.
bool writeAll(int fd, std::string_view data);

/// Parses a request head (the request line and the header fields, without
/// the blank line) into `req`; false when it is malformed.
bool parseRequestHead(std::string_view head, RecordedRequest& req);

}  // namespace yav::test
