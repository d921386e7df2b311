// PluginFolder: a temporary installation for a benchmark: a folder whose
// "orvserver" path is handed to the Core and whose plugins/ holds copies of
// a benchmark plugin. Each copy is a file of its own, so the loader maps it
// as a library of its own. The destructor removes the folder. Main thread.
#pragma once

#include <string>
#include <vector>

class PluginFolder {
public:
    PluginFolder() = default;
    ~PluginFolder();
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    // Creates the folder with `count` copies of `plugin` in plugins/;
    // false with `error` set when it could not.
    bool create(const std::string& plugin, int count, std::string& error);
    // Adds `count` copies of another plugin to the folder created.
    bool add(const std::string& plugin, int count, std::string& error);
    // The copies, in the order they were made.
    const std::vector<std::string>& paths() const { return files; }
    // The path that the Core takes as its executable's.
    std::string exePath() const { return root + "/orvserver"; }
    // Removes the folder now (a library that is still loaded stays mapped).
    void remove();

private:

    std::string root;
    std::vector<std::string> files;
};

// The folder of the running program (ends without a slash).
std::string programFolder();
