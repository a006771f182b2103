// qz7_mcp: the MCP server over standard input and output.
#include <iostream>

#include "qz7/mcp/mcp.hpp"

int main() {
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
