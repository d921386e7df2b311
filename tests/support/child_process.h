// ChildProcess: runs a program as a child process with its standard input,
// output and error on pipes, for tests that drive a real executable.
//
// Every wait is bounded: a child still running at a deadline is killed
// (SIGKILL) and reported as timed out; the destructor kills and reaps a
// child that is still running. Output is collected while waiting.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

class ChildProcess {
public:
    struct Options {
        std::string program;              // path that is executed
        std::vector<std::string> argv;    // argv[0] first; {program} when empty
        std::vector<std::string> env;     // "NAME=value": set or replaced
        bool clearEnv = false;            // start from an empty environment
        std::string cwd;                  // working directory; the caller's when empty
        std::vector<int> closed;          // of 0, 1 and 2: started without them
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the child; false (with error() set) when it could not be.
    bool start(const Options& options);

    // Standard input of the child.
    bool write(const std::string& bytes);
    void closeInput();

    // Collects output until `text` has appeared on standard output, the
    // child's output ends, or the timeout passes; true when it appeared.
    bool waitForOutput(const std::string& text, int timeoutMs);
    // The same for standard error.
    bool waitForError(const std::string& text, int timeoutMs);
    // Collects output until `done` holds (it looks at out() and err()),
    // the output ends or the timeout passes; true when it held.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);
    // True while the child has not exited (reaps it when it has).
    bool running();
    // Waits for the exit, collecting output; kills the child when the
    // timeout passes first. True when it exited by itself.
    bool wait(int timeoutMs);

    pid_t id() const { return pid; }
    const std::string& out() const { return outText; }
    const std::string& err() const { return errText; }
    bool exited() const { return reaped && WIFEXITED(status); }
    int exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }
    bool timedOut() const { return killed; }
    // The child's end, for failure messages: "exit 0", "signal 9", ...
    std::string describe() const;
    const std::string& error() const { return startError; }

private:
    // Reads what is available into the buffers, waiting at most
    // `timeoutMs` for something to happen; false when nothing is open.
    bool pump(int timeoutMs);
    bool reap(bool block);
    void killChild();

    pid_t pid = -1;
    int pidFd = -1;
    int inFd = -1, outFd = -1, errFd = -1;
    bool reaped = false;
    bool killed = false;
    int status = 0;
    std::string outText, errText, startError;
};

// Runs `options` to its end with `input` on standard input (then closed);
// the child is killed after timeoutMs.
struct ChildRun {
    std::string out, err;
    bool exited = false;
    int exitCode = -1;
    bool timedOut = false;
    std::string how;   // ChildProcess::describe()
};
ChildRun runChild(const ChildProcess::Options& options, const std::string& input,
                  int timeoutMs);
