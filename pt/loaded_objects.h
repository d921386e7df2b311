// The loaded objects of the process (the program, its libraries, the
// plugins' libraries) with their address ranges, kept ready for a signal
// handler: which object holds an address, and at which offset in it.
//
// refresh() and the plugin marks run in ordinary context on any thread
// (the plugin host calls them on the main thread as it loads and unloads
// plugins); they take the table's own lock and rebuild the spare of two
// tables, then publish it. find() takes no lock and allocates nothing: it
// is safe in a signal handler, and reads whichever table was published
// last. An object loaded after the last refresh is not found.
#ifndef PT_LOADED_OBJECTS_H
#define PT_LOADED_OBJECTS_H

#include <cstddef>
#include <cstdint>

namespace pt {

struct LoadedObject {
    uintptr_t start;      // lowest and one past the highest mapped address
    uintptr_t end;
    uintptr_t bias;       // the load address: offsets are taken from it
    bool plugin;          // the library of a plugin
    char path[240];       // as loaded; the program's own path for the program
};

// Rebuilds the table from the loader's list of objects.
void refreshLoadedObjects();
// The library that holds `address` (an entry point) is a plugin's, until
// forgetPlugin with an address in it; both refresh the table.
void markPlugin(const void* address);
void forgetPlugin(const void* address);

// Signal-safe: the object holding `address`, or null.
const LoadedObject* findLoadedObject(uintptr_t address);
// Signal-safe: the file name part of an object's path.
const char* fileNameOf(const LoadedObject& object);

}  // namespace pt

#endif  // PT_LOADED_OBJECTS_H
