// FaultScope: while one is alive on a thread, every exception raised on that thread records
// the call stack at the point it was raised, so that the fault-catching layer can log where a
// fault happened rather than where it was caught. Outside a scope, raising an exception costs
// one thread-local check more than usual.
//
// Thread safety: the recorded stack is thread-local; a scope belongs to the thread that made it.
#pragma once

#include <string>

namespace vandrel::http {

class FaultScope {
 public:
  FaultScope();
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

  // The stack of the last exception raised on this thread inside the scope, innermost frame
  // first, one entry per frame:
  //   "<file>:<line> (0x<address>)\n", then, when the source file can be read,
  //   "\t<function>: <source line, trimmed>\n" (function or line "???" when unknown).
  // Empty when nothing was raised.
  std::string StackText() const;
};

}  // namespace vandrel::http
