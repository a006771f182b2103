// The word-passing mains' reporting, apart from the fault hand-back: only
// it needs the standard streams, whose set-up every library linking them
// pays when it is opened (the frame coders link the hand-back alone).
#include <exception>
#include <iostream>
#include <new>

#include "qz7/errors.hpp"
#include "qz7/refusal.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7 {

void flush_plugin_output() noexcept { std::cout.flush(); }

int report_plugin_main_failure() noexcept {
  try {
    throw;
  } catch (const GateRefusal& e) {
    std::cout << refusal_report(e) << std::flush;
    return GateRefusal::exit_status;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::cerr << "error: out of memory" << std::endl;
  } catch (const std::exception& e) {
    // One line in plain words: the failure's text, not its kind's name.
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
  } catch (...) {
    std::cout.flush();
    std::cerr << "error: unknown failure" << std::endl;
  }
  return 1;
}

}  // namespace qz7
