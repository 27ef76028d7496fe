/*
 * Carries the bytes of a simulated device over a TCP socket or a pseudo-terminal, chosen by the
 * endpoint when the link is opened. Opening fills the link's descriptors and its tcp flag, and the
 * later calls branch on that flag. A descriptor of -1 means closed, so reading needs linkDataFd to
 * give a live one, while writing without one drops the bytes. Closing keeps the bound port, which
 * lets a reopen return to the same place.
 */
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads errno as left by the failed call, so cleanup that may change errno has to save and restore
// it first. The fixed -1 lets callers return the result directly.
int fail(std::string *error, const std::string &what) {
    *error = what + ": " + strerror(errno);
    return -1;
}

int openTcp(SimLinkIo_t *link, const SimEndpoint_t &ep, std::string *error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ep.port));
    // Only dotted IPv4 text passes; a host name such as localhost is refused. inet_pton leaves
    // errno unset for bad text, hence a message built without fail().
    if (inet_pton(AF_INET, ep.host.c_str(), &addr.sin_addr) != 1) {
        *error = "not an IPv4 address: " + ep.host;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(error, "socket");
    }
    int one = 1;
    // Lets a reopened link bind its old port while connections from before are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 4) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return fail(error, "cannot listen on " + ep.host + ":" + std::to_string(ep.port));
    }
    // With port 0 the kernel picks a free port at bind, so the real number has to be read back
    // from the socket.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    link->tcp = true;
    link->net.listen_fd = fd;
    link->net.bound_port = ntohs(addr.sin_port);
    return 0;
}

int openPty(SimLinkIo_t *link, const SimEndpoint_t &ep, std::string *error) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return fail(error, "posix_openpt");
    }
    if (grantpt(master) < 0 || unlockpt(master) < 0) {
        close(master);
        return fail(error, "grantpt/unlockpt");
    }
    const char *slave = ptsname(master);
    if (!slave) {
        close(master);
        return fail(error, "ptsname");
    }
    // Copied because ptsname returns a static buffer that its next call overwrites.
    link->pty.slave_path = slave;
    // Raw line: bytes pass both ways unchanged until the client sets its own modes. Cooked
    // (--pty-cooked) leaves the terminal's defaults, so that the client's own setup is tested.
    termios tio{};
    if (ep.pty_raw && tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    link->pty.slave_hold_fd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A read with nothing waiting then fails with EAGAIN instead of blocking, and so does a write
    // to a full pty, which linkWrite treats as lost output.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    link->tcp = false;
    link->pty.master_fd = master;

    struct stat st {};
    // lstat looks at the link itself, so a stale link whose pty is gone is still found and
    // replaced. Any other kind of file is left untouched.
    if (lstat(ep.path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = ep.path + " exists and is not a symbolic link";
            linkClose(link);
            return -1;
        }
        unlink(ep.path.c_str());
    }
    if (symlink(slave, ep.path.c_str()) < 0) {
        int saved = errno;
        linkClose(link);
        errno = saved;
        return fail(error, "cannot link " + ep.path);
    }
    // Set only once the link exists, so linkClose on the failure paths above cannot remove a file
    // this link did not make.
    link->pty.link_path = ep.path;
    return 0;
}

}  // namespace

int linkOpen(SimLinkIo_t *link, const SimEndpoint_t &ep, std::string *error) {
    return ep.tcp ? openTcp(link, ep, error) : openPty(link, ep, error);
}

std::string linkDescribe(const SimLinkIo_t &link, const SimEndpoint_t &ep) {
    if (link.tcp) {
        return link.name + ": tcp " + ep.host + ":" + std::to_string(link.net.bound_port);
    }
    return link.name + ": pty " + link.pty.slave_path + " -> " + link.pty.link_path;
}

int linkDataFd(const SimLinkIo_t &link) {
    return link.tcp ? link.net.client_fd : link.pty.master_fd;
}

bool linkAccept(SimLinkIo_t *link) {
    // Accepted even while a client is connected: left in the queue, the newcomer would keep the
    // listener readable and wake the poll loop again and again.
    int fd = accept4(link->net.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (link->net.client_fd >= 0) {
        close(fd);  // a terminal server port serves one client at a time
        return false;
    }
    // Replies at line speed go out a byte per write: each must leave at once, not be held
    // back to join the next one.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link->net.client_fd = fd;
    return true;
}

std::string linkRead(SimLinkIo_t *link, bool *closed) {
    *closed = false;
    int fd = linkDataFd(*link);
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        return std::string(buf, static_cast<size_t>(n));
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return "";
    }
    // Reached on end of input or a real error. A pty stays open here and just yields no bytes.
    if (link->tcp) {
        close(link->net.client_fd);
        link->net.client_fd = -1;
        *closed = true;
    }
    return "";
}

void linkWrite(SimLinkIo_t *link, const std::string &bytes) {
    int fd = linkDataFd(*link);
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        // Either call may take only part: if 4 of 10 bytes go, the next pass sends 6 from offset
        // 4. MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; send
        // works only on sockets, so the pty uses write.
        ssize_t n = link->tcp ? send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                              : write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nobody is reading: the reply is lost, as on a real line
        }
        done += static_cast<size_t>(n);
    }
}

// True means the link is TCP, even if no client was connected; the listener stays open for the
// next one.
bool linkDrop(SimLinkIo_t *link) {
    if (!link->tcp) {
        return false;
    }
    if (link->net.client_fd >= 0) {
        close(link->net.client_fd);
        link->net.client_fd = -1;
    }
    return true;
}

bool linkReset(SimLinkIo_t *link) {
    if (!link->tcp) {
        return false;
    }
    if (link->net.client_fd >= 0) {
        linger now{1, 0};  // close at once, discarding unsent data: the peer gets RST, not FIN
        setsockopt(link->net.client_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(link->net.client_fd);
        link->net.client_fd = -1;
    }
    return true;
}

int linkReopen(SimLinkIo_t *link, const SimEndpoint_t &ep, std::string *error) {
    // Works on a copy since ep is const: with ep.port 0 and bound_port 40123, the copy asks for
    // 40123. A failed TCP open leaves bound_port alone, so a retry still asks for the same port.
    SimEndpoint_t again = ep;
    if (again.tcp) {
        again.port = link->net.bound_port;  // the same port, even when tcp:0 chose it
    }
    linkClose(link);
    return linkOpen(link, again, error);
}

// May be called repeatedly or on a half-opened link, because closed descriptors become -1 and the
// link path is emptied.
void linkClose(SimLinkIo_t *link) {
    for (int *fd : {&link->net.listen_fd, &link->net.client_fd, &link->pty.master_fd,
                    &link->pty.slave_hold_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (!link->pty.link_path.empty()) {
        unlink(link->pty.link_path.c_str());
        link->pty.link_path.clear();
    }
}
