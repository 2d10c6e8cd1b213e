#pragma once

#include "base/error.h"
#include "config/property_statements.h"

namespace naj {

// Expands the "${name}" references of every stored value, in file order, and
// fills `out` with each key's expanded value. A name is looked up in the
// table, then in the process environment, else it stands for the empty text;
// the replacement is expanded in turn, and the text is searched again from
// the start after each replacement, so that a "${" that a replacement forms
// with the text before it is expanded too.
//
// Each name is expanded once and its text reused, so time and memory follow
// the input and the output, never the number of ways a name is reached.
//
// Fails on the first value that cannot be expanded:
//   "malformed expression"      a "${" with no "}" after it;
//   "expansion too deep"        a chain of more than 64 names;
//   "expansion too large"       the expanded texts and the names read on the
//                               way add up to more than the stored keys and
//                               values plus 1 MiB;
//   "circular reference in:\n"  a name already in the chain, followed by one
//                               "name=stored value\n" line per name of the
//                               chain (empty for a name the table lacks; the
//                               stored value of DBPASS shown as "********";
//                               names and values escaped by the log's rule,
//                               base/log_escape.h, so that a value holding a
//                               line end adds no line).
// Reads the environment; otherwise pure.
Error expandProperties(const StoredProperties& stored, StringMap* out);

}  // namespace naj
