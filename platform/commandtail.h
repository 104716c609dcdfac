#pragma once

using LeadBytePredicate = int (*)(unsigned char byte);

// The command tail of a full process command line: the line less the program's own name and
// the blanks and control bytes after it. A quoted name runs to the next quote (a lead byte of a
// double-byte character carries its trail byte with it) or to the end of the line; an unquoted
// name runs to the first byte of 32 or less. Returns a pointer into commandLine.
const char* CommandTailFromCommandLine(const char* commandLine, LeadBytePredicate isLeadByte);
