/*
 * Builds the module report and posts it to every plugin. The report has a Module element for the
 * core, holding a Plugin element for the executable and one for each plugin in set order.
 */
#include "supervision/module_report.h"

#include <cstdint>
#include <cstdio>

#include <wx/strconv.h>

#include "supervision/xml_nodes.h"

namespace {

constexpr int coreId = static_cast<int>(ORV_CORE_ID);

// The low 32 bits, as a signed number.
int low32(int64_t value)
{
    // Drops the high 32 bits and reads the rest as signed: 4294967299 becomes 3, and 2147483648
    // becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

TiXmlDocument moduleReport(const PluginSet& plugins, const std::string& exeFileName)
{
    char version[100];
    // The version numbers are fixed here; four ints of any value fit well within the buffer.
    std::snprintf(version, sizeof version, "%d.%d.%d.%d", 5, 2, 2, 37121);

    TiXmlDocument document;
    appendDeclaration(document);
    TiXmlElement* root = appendElement(document, "Tessra");
    root->SetAttribute("Delta", 0);
    TiXmlElement* module = appendElement(*appendElement(*root, "Modules"), "Module");
    module->SetAttribute("Name", "Core");
    module->SetAttribute("Version", version);
    module->SetAttribute("ID", coreId);

    TiXmlElement* core = appendElement(*module, "Plugin");
    core->SetAttribute("Filename", exeFileName);
    // The core's own entry is always opened with result 0 and has no load or open time.
    core->SetAttribute("Opened", 1);
    core->SetAttribute("OpenCode", 0);
    core->SetAttribute("ID", coreId);

    for (const PluginRecord& record : plugins) {
        TiXmlElement* plugin = appendElement(*module, "Plugin");
        // The name's bytes as the directory listing gave them.
        plugin->SetAttribute("Filename", std::string(record.fileName.mb_str(wxConvFile)));
        plugin->SetAttribute("Opened", 1);
        plugin->SetAttribute("OpenCode", static_cast<int>(record.openResult));
        plugin->SetAttribute("LoadTime", low32(record.loadTime));
        plugin->SetAttribute("OpenTime", low32(record.openTime));
        plugin->SetAttribute("ID", static_cast<int>(record.info.id));
    }
    return document;
}

bool publishModules(Notices& notices, const PluginSet& plugins,
                    const std::string& exeFileName)
{
    // postDocument handles its own allocation failure with a warning, so reaching the return means
    // the call finished.
    notices.postDocument(moduleReport(plugins, exeFileName), SettingFlags);
    return true;
}
