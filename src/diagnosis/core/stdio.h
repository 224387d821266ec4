// The process's standard streams, as every layer reaches them. Tests swap
// them for string streams (stdio_testing.h) to read exactly what the tool
// prints.
#pragma once

#include <iosfwd>
#include <mutex>

#include "diagnosis/core/error.h"

namespace vantrel::core {

// Standard output and standard error write straight to descriptors 1 and 2,
// unbuffered. A write that would block (a descriptor in non-blocking mode
// whose reader is slow) waits until the descriptor takes more, so nothing is
// dropped; after a write fails for another reason, nothing more is written
// to that descriptor.
std::ostream& Out();
std::ostream& Err();
std::istream& In();
// The first failed write to the process's standard output, naming the
// system's reason ("write /dev/stdout: no space left on device"); none when
// every write went through. Writes to a stream that ScopedStdio put in its
// place are not counted.
Error OutWriteError();
// Serialises writers that share standard output from several threads
// (the spinner and whoever prints around it).
std::mutex& OutMutex();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the process opens later takes a standard stream's number (a log
// file on descriptor 1 would receive everything printed to standard output).
// Call it before anything else is opened.
void OpenClosedStandardDescriptors();

// Makes a reader ready for another read after an earlier one met the end of
// input: a terminal gives more input after end of file (Ctrl-D) is typed,
// while a file or pipe at its end gives end of input again.
void ClearEndOfInput(std::istream& in);

}  // namespace vantrel::core
