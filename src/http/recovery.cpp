// The fault-catching layer: a fault (an exception) raised by a later layer or a handler is
// logged with the stack where it was raised and answered 500; the connection task goes on.
#include <cxxabi.h>

#include <exception>

#include "http/fault_trace.h"
#include "http/middleware.h"
#include "http/response.h"
#include "log/log.h"

namespace vandrel::http {

HandlerFunc RecoveryMiddleware() {
  return [](Request& r) {
    FaultScope scope;
    std::string what;
    try {
      r.Next();
      return;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must go on unwinding
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown fault";
    }
    log::WithContext(r.ctx())
        .WithField("stack", scope.StackText())
        .Logf(log::kError, "[panic]: {}", what);
    ResError(r, ErrInternalServer);
  };
}

}  // namespace vandrel::http
