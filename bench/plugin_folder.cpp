/*
 * Builds a throwaway install tree under TMPDIR, or /tmp if TMPDIR is unset or empty: root/plugins
 * holds numbered copies of plugin files. create() makes the tree and the first batch, add()
 * appends more copies, and remove() deletes the tracked files and both directories.
 * programFolder() gives the directory of the running executable.
 */
#include "plugin_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

bool copyFile(const std::string& from, const std::string& to, std::string& error)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        error = "cannot read " + from;
        return false;
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Any write error shows up in out's state once close() flushes. Copying an empty source also
    // leaves out failed, so it is reported as a write error too.
    out << in.rdbuf();
    out.close();
    if (!out) {
        error = "cannot write " + to;
        return false;
    }
    return true;
}

}  // namespace

PluginFolder::~PluginFolder()
{
    remove();
}

bool PluginFolder::create(const std::string& plugin, int count, std::string& error)
{
    remove();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/orvbench.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        error = "mkdtemp: " + std::string(std::strerror(errno));
        return false;
    }
    // root is set before plugins/ is made, so a later remove() still deletes the directory if
    // mkdir fails.
    root = pattern;
    if (mkdir((root + "/plugins").c_str(), 0755) != 0) {
        error = "mkdir: " + std::string(std::strerror(errno));
        return false;
    }
    return add(plugin, count, error);
}

bool PluginFolder::add(const std::string& plugin, int count, std::string& error)
{
    // rfind returns npos when there is no slash, and npos + 1 wraps to 0, so the whole name is
    // kept. For example, "build/receiver.so" gives stem "receiver", and the copies become
    // "receiver-000.so", "receiver-001.so" and so on.
    const std::string base = plugin.substr(plugin.rfind('/') + 1);
    const std::string stem = base.substr(0, base.rfind('.'));
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "-%03d.so", i);
        // The path is recorded before the copy, so remove() unlinks even a partly written file.
        files.push_back(root + "/plugins/" + stem + name);
        if (!copyFile(plugin, files.back(), error))
            return false;
    }
    return true;
}

void PluginFolder::remove()
{
    if (root.empty())
        return;
    for (const std::string& file : files)
        unlink(file.c_str());
    files.clear();
    rmdir((root + "/plugins").c_str());
    rmdir(root.c_str());
    // Clearing root makes further calls no-ops until the next create().
    root.clear();
}

std::string programFolder()
{
    char path[4096];
    // readlink does not NUL-terminate, so one byte is left for the terminator. On failure the
    // current directory "." is used.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string self(path);
    return self.substr(0, self.rfind('/'));
}
