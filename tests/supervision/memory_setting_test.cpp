// The memory setting in core.xml: every reading rule, the four-line file
// that every load leaves behind, the document it posts, files over the
// reading's bounds, failures told with the path, and saves that fail
// without harm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/plugin_world.h"
#include "support/supervision_fakes.h"
#include "support/temp_dir.h"
#include "supervision/memory_setting.h"
#include "supervision/notices.h"

namespace fs = std::filesystem;

namespace {

std::string fileText(int throttling)
{
    return "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\""
        + std::to_string(throttling) + "\" />\n</Tessra>\n";
}

std::string settingPost(int throttling)
{
    return "doc 256: <?xml ?><Tessra Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\""
        + std::to_string(throttling) + "\" /></Tessra>";
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<std::string> namesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

// `levels` elements nested in each other inside the Memory element of a
// file that otherwise reads as disabled; `open` and `close` are one
// level's start and end tags.
std::string nestedInMemory(size_t levels, const std::string& open = "<a>",
                           const std::string& close = "</a>")
{
    std::string text = "<Tessra><Memory Throttling=\"0\">";
    for (size_t i = 0; i < levels; ++i)
        text += open;
    for (size_t i = 0; i < levels; ++i)
        text += close;
    return text + "</Memory></Tessra>\n";
}

// The one warning logged, or "" when there was none; fails on more.
std::string onlyWarning(const LogCapture& log)
{
    const std::vector<std::string> warnings = log.warnings();
    EXPECT_LE(warnings.size(), 1u);
    return warnings.empty() ? std::string() : warnings.front();
}

std::vector<std::string> described(RecordingPoster& poster)
{
    std::vector<std::string> posts;
    for (const PostedMessage& p : poster.all())
        posts.push_back(describeCoreMessage(p.message, p.text));
    return posts;
}

}  // namespace

TEST(MemorySetting, ReadingRulesAndTheRewrite)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no core.xml
        bool enabled;
        const char* warning = "";  // the end of the one warning, after the path
    };
    std::string wide = "<Tessra>";
    for (int i = 0; i < 1000; ++i)
        wide += "<a/>";
    wide += "<Memory Throttling=\"0\" /></Tessra>";
    const char* const tooLarge = " is larger than 16384 bytes; read as malformed";
    const char* const tooDeep = " may nest its elements more than 64 deep; read as malformed";
    const Case cases[] = {
        {"no file", std::nullopt, true},
        {"enabled, as written", fileText(1), true},
        {"disabled, as written", fileText(0), false},
        {"7 counts as enabled", fileText(7), true},
        {"a negative number counts as enabled", fileText(-1), true},
        {"not a number", "<Tessra><Memory Throttling=\"no\" /></Tessra>", true},
        {"empty value", "<Tessra><Memory Throttling=\"\" /></Tessra>", true},
        {"empty file", "", true},
        {"malformed", "<Tessra Delta=\"0\"><Memory Throttling=\"0\">", true},
        {"not XML", "Throttling=0\n", true},
        {"no Memory element", "<Tessra><Other Throttling=\"0\" /></Tessra>", true},
        {"Memory nested deeper", "<Tessra><Other><Memory Throttling=\"0\" /></Other></Tessra>", true},
        {"no Throttling attribute", "<Tessra><Memory ID=\"1\" /></Tessra>", true},
        {"another root name", "<Settings><Memory Throttling=\"0\" /></Settings>", false},
        {"Memory after another element", "<Tessra><Other /><Memory Throttling=\"0\" /></Tessra>", false},
        {"only the first Memory counts",
         "<Tessra><Memory Throttling=\"1\" /><Memory Throttling=\"0\" /></Tessra>", true},
        {"ID and Delta do not matter",
         "<Tessra Delta=\"5\"><Memory ID=\"7\" Throttling=\"0\" /></Tessra>", false},
        {"CR LF line ends", "<?xml ?>\r\n<Tessra>\r\n<Memory Throttling=\"0\" />\r\n</Tessra>\r\n",
         false},
        {"a declaration with quoted values",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tessra><Memory Throttling=\"0\" /></Tessra>",
         false},
        {"a byte order mark", "\xEF\xBB\xBF" + fileText(0), false},
        {"a thousand elements side by side", wide, false},
        {"elements nested 60 deep inside Memory", nestedInMemory(60), false},
        // Over the bounds: malformed, told, rewritten.
        {"100,000 nested elements", nestedInMemory(100000), true, tooLarge},
        {"a 1 MB attribute",
         "<Tessra><Memory Throttling=\"0\" Pad=\"" + std::string(1 << 20, 'x') + "\" /></Tessra>", true,
         tooLarge},
        {"1 MB of blanks", fileText(0) + std::string(1 << 20, ' '), true, tooLarge},
        {"elements nested 100 deep inside Memory", nestedInMemory(100), true, tooDeep},
        {"deep, with \"/>\" inside quoted values", nestedInMemory(100, "<a x=\"/>\">"), true, tooDeep},
        {"deep, with end tags inside comments", nestedInMemory(100, "<a><!-- </a> -->"), true, tooDeep},
        {"deep, with end tags inside CDATA", nestedInMemory(100, "<a><![CDATA[</a>]]>"), true, tooDeep},
        {"deep, after an entity reference", nestedInMemory(100, "<a>&amp;"), true, tooDeep},
        {"deep, elements named by byte 0x7F", nestedInMemory(100, "<\x7F>", "</\x7F>"), true, tooDeep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("orvsetting");
        const fs::path file = dir.path() / "core.xml";
        if (c.file)
            writeFile(file, *c.file);
        RecordingPoster poster;
        Notices notices(poster);
        MemorySetting setting(file.string(), notices);
        LogCapture log;

        EXPECT_EQ(c.enabled, setting.load());
        EXPECT_EQ(fileText(c.enabled ? 1 : 0), readFile(file));
        EXPECT_EQ(std::vector<std::string>{"core.xml"}, namesIn(dir.path()));
        EXPECT_EQ(std::vector<std::string>{settingPost(c.enabled ? 1 : 0)}, described(poster));
        const std::string expected = *c.warning ? "core: " + file.string() + c.warning : "";
        EXPECT_EQ(expected, onlyWarning(log));
        // What was written reads back the same.
        EXPECT_EQ(c.enabled, MemorySetting::read(file.string()));
    }
}

// A core.xml that is there but cannot be opened is told with its path and
// the reason, and reads as enabled. With the descriptor table full the
// save fails too, is told as well, and the file stays as it was.
TEST(MemorySetting, UnreadableFileIsTold)
{
    TempDir dir("orvsetting");
    const fs::path file = dir.path() / "core.xml";
    const std::string path = file.string();
    RecordingPoster poster;
    Notices notices(poster);
    MemorySetting setting(path, notices);

    {
        SCOPED_TRACE("a symbolic link to itself");
        fs::create_symlink("core.xml", file);
        LogCapture log;
        EXPECT_TRUE(setting.load());
        EXPECT_EQ(std::vector<std::string>{"core: cannot read " + path + ": "
                                           + std::strerror(ELOOP)
                                           + "; memory throttling stays enabled"},
                  log.warnings());
        EXPECT_EQ(fileText(1), readFile(file));  // the link was replaced
    }
    {
        SCOPED_TRACE("no descriptor left");
        writeFile(file, fileText(0));
        poster.clear();
        LogCapture log;
        // The lowest free descriptor becomes the limit: every open fails.
        const int lowest = open("/dev/null", O_RDONLY);
        ASSERT_GE(lowest, 0);
        close(lowest);
        rlimit saved;
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
        rlimit full = saved;
        full.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &full));
        const bool enabled = setting.load();
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

        EXPECT_TRUE(enabled);
        const std::string reason = std::strerror(EMFILE);
        EXPECT_EQ((std::vector<std::string>{
                      "core: cannot read " + path + ": " + reason + "; memory throttling stays enabled",
                      "core: cannot save " + path + ": " + reason}),
                  log.warnings());
        EXPECT_EQ(fileText(0), readFile(file));
        EXPECT_EQ(std::vector<std::string>{"core.xml"}, namesIn(dir.path()));
        EXPECT_EQ(std::vector<std::string>{settingPost(1)}, described(poster));
    }
}

// A save that cannot replace the file leaves whatever was there, leaves no
// temporary file behind, and still posts the setting.
TEST(MemorySetting, FailedSaveChangesNothingElse)
{
    TempDir dir("orvsetting");
    struct Case {
        const char* name;
        fs::path file;
        bool makeDirectory;  // core.xml is a directory: the rename fails
        int error;           // the reason told
    };
    const Case cases[] = {
        {"core.xml is a directory", dir.path() / "blocked" / "core.xml", true, EISDIR},
        {"the directory does not exist", dir.path() / "missing" / "core.xml", false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.makeDirectory) {
            fs::create_directories(c.file);
            writeFile(c.file / "inside", "kept");
        }
        RecordingPoster poster;
        Notices notices(poster);
        MemorySetting setting(c.file.string(), notices);
        const std::string saveFailed =
            "core: cannot save " + c.file.string() + ": " + std::strerror(c.error);
        LogCapture log;
        EXPECT_FALSE(setting.save(false));
        EXPECT_EQ(std::vector<std::string>{settingPost(0)}, described(poster));
        EXPECT_EQ(std::vector<std::string>{saveFailed}, log.warnings());
        if (c.makeDirectory) {
            EXPECT_TRUE(fs::is_directory(c.file));
            EXPECT_EQ("kept", readFile(c.file / "inside"));
            EXPECT_EQ(std::vector<std::string>{"core.xml"}, namesIn(c.file.parent_path()));
        } else {
            EXPECT_FALSE(fs::exists(c.file.parent_path()));
        }
        // The setting read from such a place is the default.
        poster.clear();
        LogCapture loadLog;
        EXPECT_TRUE(setting.load());
        EXPECT_EQ(std::vector<std::string>{settingPost(1)}, described(poster));
        std::vector<std::string> told;
        if (c.makeDirectory)
            told.push_back("core: " + c.file.string()
                           + " is not a regular file; memory throttling stays enabled");
        told.push_back(saveFailed);
        EXPECT_EQ(told, loadLog.warnings());
    }
}

// The rewrite keeps the file's permission bits and no others; a new file
// gets the usual ones (0666 less the umask). Through a symbolic link the
// target's bits count; the link is replaced and the target left alone.
TEST(MemorySetting, SaveKeepsThePermissions)
{
    const mode_t mask = umask(022);
    umask(mask);
    struct Case {
        const char* name;
        mode_t before;  // 0: no file
        bool throughLink;
        mode_t after;
    };
    const Case cases[] = {
        {"a new file", 0, false, 0666 & ~mask},
        {"0640 is kept", 0640, false, 0640},
        {"set-user-ID and set-group-ID are dropped", 06777, false, 0777},
        {"the sticky bit is dropped", 01644, false, 0644},
        {"a link's target that is set-user-ID", 04755, true, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("orvsetting");
        const fs::path file = dir.path() / "core.xml";
        const fs::path target = dir.path() / "target";
        const fs::path old = c.throughLink ? target : file;
        if (c.before != 0) {
            writeFile(old, "old");
            ASSERT_EQ(0, chmod(old.c_str(), c.before));
            struct stat made;
            ASSERT_EQ(0, stat(old.c_str(), &made));
            ASSERT_EQ(c.before, made.st_mode & 07777);  // the bits did stick
        }
        if (c.throughLink)
            fs::create_symlink("target", file);
        RecordingPoster poster;
        Notices notices(poster);
        MemorySetting setting(file.string(), notices);

        ASSERT_TRUE(setting.save(false));
        struct stat info;
        ASSERT_EQ(0, lstat(file.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(c.after, info.st_mode & 07777);
        EXPECT_EQ(fileText(0), readFile(file));
        if (c.throughLink) {
            ASSERT_EQ(0, stat(target.c_str(), &info));
            EXPECT_EQ(c.before, info.st_mode & 07777);
            EXPECT_EQ("old", readFile(target));
        }
    }
}
