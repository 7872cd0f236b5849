// Runs the shell transcripts of the docs ("session" blocks) the way a user
// types them, against a fresh ulvo-host with the demo commands.
//
// The commands name the programs as a user has them (`ulvo-client`,
// `build/ulvo-client`, `ulvo-host`); each such word becomes the program of
// this build, and the client gets `--port PORT` of the test's host. All
// commands of one block run in one bash, in the source tree, so `echo $?`
// sees the command before it; stdout and stderr go to one pipe, as on a
// terminal. Each program flushes its stdout before it writes to stderr, so
// the order is the one a terminal shows.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "DocPage.h"

namespace doc_test {

const std::string kSourceDir = QORSOCKETAPI_SOURCE_DIR;

inline std::string buildDir() {
    const std::string host = ULVO_HOST_PATH;
    return host.substr(0, host.rfind('/'));
}

struct Transcript {
    std::vector<std::string> commands;  // the text after "$ "
    std::string output;                 // every line that is not a command
    std::string problem;                // why the block is no transcript; empty when it is
};

inline Transcript parseTranscript(const Block& block) {
    Transcript transcript;
    for (const std::string& line : block.lines) {
        if (line.rfind("$ ", 0) == 0) {
            transcript.commands.push_back(line.substr(2));
        } else if (transcript.commands.empty()) {
            transcript.problem = "output before the first \"$ \" command: " + line;
        } else {
            transcript.output += line + "\n";
        }
    }
    if (transcript.commands.empty() && transcript.problem.empty()) transcript.problem = "no \"$ \" command";
    return transcript;
}

inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// command with each program word replaced by this build's program; the
// client gets --port clientPort.
inline std::string substitutePrograms(const std::string& command, int clientPort) {
    struct Program {
        std::string word;
        std::string replacement;
    };
    const std::string client = shellQuote(buildDir() + "/ulvo-client") + " --port " + std::to_string(clientPort);
    const std::string host = shellQuote(ULVO_HOST_PATH);
    // Longest first, so that "build/ulvo-client" is not read as "ulvo-client".
    const std::vector<Program> programs = {
        {"build/ulvo-client", client}, {"build/ulvo-host", host}, {"ulvo-client", client}, {"ulvo-host", host}};
    auto startsWord = [&](std::size_t at) {
        return at == 0 || command[at - 1] == ' ' || command[at - 1] == '|' || command[at - 1] == ';' ||
               command[at - 1] == '(';
    };
    std::string result;
    std::size_t at = 0;
    while (at < command.size()) {
        bool replaced = false;
        if (startsWord(at)) {
            for (const Program& program : programs) {
                const std::size_t end = at + program.word.size();
                if (command.compare(at, program.word.size(), program.word) == 0 &&
                    (end == command.size() || command[end] == ' ')) {
                    result += program.replacement;
                    at = end;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) result += command[at++];
    }
    return result;
}

struct ShellRun {
    int status = -1;  // bash's exit status, or 128 + signal
    std::string output;
    bool timedOut = false;
};

// Runs script in bash in the source tree, stdin from /dev/null, stdout and
// stderr into one pipe; kills bash and what it started after limit.
inline ShellRun runShell(const std::string& script, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::close(null);
        ::close(out[0]);
        ::close(out[1]);
        if (::chdir(kSourceDir.c_str()) != 0) ::_exit(126);
        ::execl("/bin/bash", "bash", "--noprofile", "--norc", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(out[1]);
    ShellRun run;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd waiting{out[0], POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(out[0], chunk, sizeof chunk);
        if (got <= 0) break;
        run.output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    if (run.timedOut) ::kill(-pid, SIGKILL);
    int waitStatus = 0;
    ::waitpid(pid, &waitStatus, 0);
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return run;
}

// Runs every command of transcript in one bash against the host at port.
inline ShellRun runTranscript(const Transcript& transcript, int port) {
    std::string script;
    for (const std::string& command : transcript.commands) script += substitutePrograms(command, port) + "\n";
    return runShell(script, std::chrono::seconds(60));
}

}  // namespace doc_test
