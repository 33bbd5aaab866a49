// yav-server: hands the command line and the standard streams to the
// service's entry point.
#include <iostream>
#include <string>
#include <vector>

#include "server/serve.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return yav::server::runServer(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
