// A ulvo-host started by a bench program: run with --port 0 -q (and the
// options given), its stderr in a log file, its port read from its
// "listening on" line; and the loopback address of a port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_host {

struct Host {
    pid_t pid = -1;
    int port = 0;
};

inline Host startHost(const std::string& path, const std::vector<std::string>& options, const std::string& log) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        std::vector<std::string> words = {path, "--port", "0", "-q"};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::size_t colon = line.rfind(':');
    if (line.rfind("listening on", 0) != 0 || colon == std::string::npos) throw std::runtime_error("host: " + line);
    return {pid, std::atoi(line.c_str() + colon + 1)};
}

inline void stopHost(const Host& host) {
    kill(host.pid, SIGTERM);
    waitpid(host.pid, nullptr, 0);
}

inline sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace bench_host
