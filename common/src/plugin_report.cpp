// The word-passing mains' failure report, apart from the fault hand-back:
// it writes to the streams the main was given, never to the process's own.
#include <exception>
#include <new>
#include <ostream>

#include "qz7/errors.hpp"
#include "qz7/refusal.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7 {

int report_plugin_main_failure(std::ostream& out, std::ostream& err) noexcept {
  try {
    throw;
  } catch (const GateRefusal& e) {
    out << refusal_report(e) << std::flush;
    return GateRefusal::exit_status;
  } catch (const std::bad_alloc&) {
    out.flush();
    err << "error: out of memory" << std::endl;
  } catch (const std::exception& e) {
    // One line in plain words: the failure's text, not its kind's name.
    out.flush();
    err << "error: " << e.what() << std::endl;
  } catch (...) {
    out.flush();
    err << "error: unknown failure" << std::endl;
  }
  return 1;
}

}  // namespace qz7
