// Standard output's failures, seen the same way by every command.
//
// A command's results go out through stdio, the column writer and raw writes
// to descriptor 1. A write that fails is the command's error ("write: " and
// the system's text), whichever way it went out. One failure is not an error
// to report: a broken pipe (the reader went away, as `zorvan ledger | head`
// does once it has its lines) ends the command quietly with exit status 1.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zorvan::base {

// The payload of an error from a failed write to standard output.
struct WriteFailed {
  int err = 0;  // the errno of the failed write
};

// "write: <strerror(err)>", carrying WriteFailed{err}.
Error WriteError(int err);

// Whether `e` (or one of its causes) is a write to standard output that
// failed with a broken pipe.
bool IsBrokenPipe(const Error& e);

// Flushes stdout and reports whether everything written through it got out:
// this flush's failure, or one from an earlier write that the stream
// remembers in its error state.
Status FlushStdout();

// Writes `text` to descriptor 1 with write(2), all of it, after flushing
// what stdio holds so the order is kept.
Status WriteStdout(std::string_view text);

}  // namespace zorvan::base
