// Standard input, output and error held open: called first thing in main,
// on the only thread, before anything opens a file.
#pragma once

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. A
// program started with them closed would otherwise hand them out to the
// next files it opens, and whatever a plugin prints would land in those
// files (core.xml among them).
void holdStandardDescriptors();
