// yav-server facing the open Internet: a supervisor stopping it at any
// moment, clients that try to crowd others out or to exhaust its memory and
// descriptors, a damaged database, and network values that try to pass for
// log fields.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/service.h"
#include "support/socket_util.h"

namespace yav::test {
namespace {

// The listening lines are what a supervisor takes for "ready": SIGTERM from
// that moment on is a clean stop, never death by the signal.
TEST(ServiceExposure, SigtermRightAfterTheListeningLinesStopsCleanly) {
  Service service;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(service.stop(), 0) << "start " << i << ":\n" << service.log();
    service.restart();
  }
  EXPECT_EQ(service.stop(), 0) << service.log();
}

}  // namespace
}  // namespace yav::test
