// The module status report: once per core start, after the plugins were
// opened, the core tells every plugin which modules make up the server.
//
//   <?xml ?><Tessra Delta="0"><Modules>
//     <Module Name="Core" Version="5.2.2.37121" ID="-2147483648">
//       <Plugin Filename="orvserver" Opened="1" OpenCode="0" ID="-2147483648" />
//       <Plugin Filename="a.so" Opened="1" OpenCode="0" LoadTime="3" OpenTime="0" ID="4096" />
//       ...
//   </Module></Modules></Tessra>
//
// (printed on one line). One Plugin element per plugin of the set, in
// set order; "Opened" is 1 whatever Open returned, OpenCode is its
// result, LoadTime and OpenTime are the low 32 bits of the milliseconds as
// a signed number, IDs are signed decimals.
//
// Main thread, once the run's plugin set is built (before the service
// threads start).
#pragma once

#include <string>

#include <tinyxml.h>

#include "bus/plugin_set.h"
#include "supervision/notices.h"

// `exeFileName`: the executable's file name without its directory.
TiXmlDocument moduleReport(const PluginSet& plugins, const std::string& exeFileName);

// Posts the report with SettingFlags (an IOCTL notice to every plugin).
// True once posted.
bool publishModules(Notices& notices, const PluginSet& plugins,
                    const std::string& exeFileName);
