// The script module loader: the global function `require`. require("console") gives the
// global console object and require("util") the util module (js_console.h). Other names are
// CommonJS modules, loaded from files below the module root only:
//   - "./x" and "../x" are relative to the requiring module (to the root at top level),
//     "/abs/x" is taken as it is, and a bare "x" is looked up in <root>/node_modules;
//   - a name resolves to the file itself, then <name>.js, <name>.json, the "main" file of
//     <name>/package.json, <name>/index.js, <name>/index.json;
//   - every resolved file, with symbolic links followed, must lie inside the root;
//     anything else is "Cannot find module '<name>'". With no root, only the two built-in
//     modules exist: the names in a template are written by flow designers and must not
//     reach the service's own files.
// A .js file runs once per script evaluation as function (exports, require, module,
// __filename, __dirname); a .json file is parsed. Loaded modules are shared within one
// evaluation and never across evaluations.
//
// Thread safety: the function belongs to the realm it is defined in; use it on the thread of
// its context. Reading module files is safe from any number of threads at once.
#pragma once

#include <js/TypeDecls.h>

#include <string>

namespace vandrel::flow {

// Defines `require` on `global`; require("console") answers with the global's `console`.
// `module_root` is the directory file modules are confined to; empty for none.
// False with an exception pending on failure.
bool DefineRequire(JSContext* cx, JS::HandleObject global, const std::string& module_root);

}  // namespace vandrel::flow
