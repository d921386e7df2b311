// Process-ending error reporting for the runtime primitives.
//
// Contract: any thread may call fatalerror(); it reports through the
// installed hook (if any) and ends the process with exit(code), so at-exit
// handlers run on the calling thread while other threads may still be
// running. The hook is process-wide; the default one writes the code and the
// message to stderr. Replacing the hook is meant for tests and embedding.
#ifndef PT_FATAL_ERROR_H
#define PT_FATAL_ERROR_H

namespace pt {

typedef void (*fatalhookproc)(int code, const char* msg);

// Reports through the current hook, then exit(code); never returns.
[[noreturn]] void fatalerror(int code, const char* msg);

// The current hook; null means "report nothing".
fatalhookproc getfatalhook();

// Installs newhook (may be null) and returns the previous hook.
fatalhookproc setfatalhook(fatalhookproc newhook);

}  // namespace pt

#endif  // PT_FATAL_ERROR_H
