#pragma once
// The debug print: the entry sets the flag from "-d", and every module down
// to the shared rules prints through it without reaching up to the entry.

namespace tarnex {

extern int debugMode;  // "-d": dprintf prints

// printf onto standard output, flushed at once; only with "-d".
void dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarnex
