// qz7_mcp: the MCP server over standard input and output.
#include <iostream>

#include "qz7/mcp/mcp.hpp"
#include "qz7/version.hpp"

// Answers a version request before looking for the installation; otherwise serves until the input
// ends. A failure goes to standard error, apart from the replies, with status 1.
int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "qz7_mcp", std::cout)) return 0;
  std::ios::sync_with_stdio(false);
  try {
    qz7::mcp::Server server(qz7::mcp::locate_installation());
    server.serve(std::cin, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
