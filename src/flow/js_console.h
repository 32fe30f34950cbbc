// The script console and the "util" module. console.log, console.warn and console.error
// format their arguments like Node.js's util.format and write one line to standard error,
// prefixed with the local date and time ("2021/12/01 08:05:09 "), as the platform's other
// flow nodes do. util.format gives the same text; util.inspect renders one value.
//
// Rendering of objects is Node's util.inspect in a compact, single-line form:
// { a: 1, b: 'x' }, [ 1, 2 ], [Function: f], nested levels beyond two as [Object] / [Array],
// cycles as [Circular].
//
// The output of one evaluation is held to a limit (console_output.h).
//
// Thread safety: the objects belong to the realm they are created in; use them on the
// thread of its context. Lines from concurrent scripts are written whole.
#pragma once

#include <js/TypeDecls.h>

#include "flow/console_output.h"

namespace vandrel::flow {

// A new console object for the current realm, writing to `output`. Null with an exception
// pending on failure.
// REQUIRES: `output` outlives the realm's use of the object.
JSObject* NewConsole(JSContext* cx, ConsoleOutput* output);

// A new "util" module object for the current realm (format, inspect).
JSObject* NewUtil(JSContext* cx);

}  // namespace vandrel::flow
