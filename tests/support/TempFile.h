// TempFile: a file of the given text in /tmp (a script for a host to source,
// data for a command to read), removed with the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testing_support {

class TempFile {
public:
    // The file's name ends with suffix (".tcl" for a script).
    TempFile(const std::string& suffix, const std::string& text) {
        path_ = "/tmp/ulvo-test-XXXXXX" + suffix;
        const int fd = mkstemps(path_.data(), static_cast<int>(suffix.size()));
        if (fd < 0) throw std::runtime_error("mkstemps failed");
        const ssize_t written = write(fd, text.data(), text.size());
        close(fd);
        if (written != static_cast<ssize_t>(text.size())) {
            unlink(path_.c_str());
            throw std::runtime_error("cannot write " + path_);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testing_support
