// The layouts of the library's record kinds, decoded from a record the stream has framed. A record whose content
// does not fit its layout is reported and kept as raw words: a library record kind whose fixed part or fields do
// not fit, a field of type 0x08 that is not 4 bytes or of type 0x51 that is not 8 (kept as bytes), non-zero fill.
// Field types other than 0x61, 0x08, 0x51 and 0xf0 are the caller's and no error: they are kept as their bytes.
#pragma once

#include "byte_cursor.h"
#include "log_stream.h"
