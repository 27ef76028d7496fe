/*
 * Support code for the port tests: it isolates the global port list, counts descriptors, strips
 * report prefixes and compares terminal settings. A RegistryScope has to be built before a test
 * opens its ports and outlive their use, since its destructor closes and deletes whatever is still
 * listed. The terminal helpers build on settingsOf, so expectations are what the terminal reports,
 * not what was requested.
 */
#include "port_helpers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "fixtures.h"

RegistryScope::RegistryScope() : saved(ports) {
    ports = nullptr;
}

RegistryScope::~RegistryScope() {
    while (ports != nullptr) {
        // Read before the delete below, which frees the node holding the link.
        Port_t *next = ports->next;
        // A log descriptor of 0 means no log, whereas a lock descriptor of 0 counts as held.
        if (ports->fd_log > 0) {
            close(ports->fd_log);
        }
        if (ports->fd > 0) {
            close(ports->fd);
        }
        if (ports->lock_fd >= 0) {
            // Removed while the lock is still open, so a lock file created later by another opener
            // is not deleted.
            unlink(ports->lock_path.c_str());
            close(ports->lock_fd);
        }
        delete ports;
        ports = next;
    }
    ports = saved;
}

int openDescriptorCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string withoutLocation(const std::string &err) {
    std::string out;
    for (size_t i = 0; i < err.size();) {
        size_t skip = 0;
        for (const std::string_view file : {"serial.cpp:", "transport.cpp:"}) {
            if (err.compare(i, file.size(), file) != 0) {
                continue;
            }
            size_t j = i + file.size();
            const size_t digits = j;
            while (j < err.size() && err[j] >= '0' && err[j] <= '9') {
                ++j;
            }
            if (j > digits && j < err.size() && err[j] == ':') {
                // For "serial.cpp:12:err", j stops at 13 and skip is 14, leaving "err". Without
                // digits and a closing colon, skip stays 0 and the text is copied.
                skip = j + 1 - i;
            }
        }
        if (skip > 0) {
            i += skip;
        } else {
            out += err[i++];
        }
    }
    return out;
}

termios settingsOf(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

termios setDistinctSettings(int fd) {
    termios t = settingsOf(fd);
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    // The character size is a multi-bit field, so it is cleared before CS7 is set.
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    // Read back because tcsetattr succeeds even if only some changes were applied.
    return settingsOf(fd);
}

void expectSameSettings(const termios &actual, const termios &expected) {
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(cfgetispeed(&actual), cfgetispeed(&expected));
    EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected));
    EXPECT_EQ(std::vector<cc_t>(actual.c_cc, actual.c_cc + NCCS),
              std::vector<cc_t>(expected.c_cc, expected.c_cc + NCCS));
}
