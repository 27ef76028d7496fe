#include "records.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr const char *HEADER_START = "time,";

FILE *failed(const std::string &path, std::string *error) {
    *error = "cannot append to " + path + ": " + strerror(errno);
    return nullptr;
}

// True when the file exists, is not empty and its last byte is not a newline.
bool endsMidLine(FILE *f) {
    if (fseek(f, 0, SEEK_END) != 0 || ftell(f) <= 0 || fseek(f, -1, SEEK_END) != 0) {
        return false;
    }
    return fgetc(f) != '\n';
}

}  // namespace

double recordWallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string recordStamp(double epoch_s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", epoch_s);
    return buf;
}

FILE *recordOpenAppend(const std::string &path, std::string *error) {
    FILE *f = fopen(path.c_str(), "a+");
    if (!f) {
        return failed(path, error);
    }
    if (endsMidLine(f)) {
        fputc('\n', f);  // in append mode every write goes to the end, whatever was read
        fflush(f);
    }
    return f;
}

std::string recordLastTraceHeader(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        return "";
    }
    // Reads backwards a block at a time: a trace of days is large, its last header near the end.
    const long block = 1 << 16;
    fseek(f, 0, SEEK_END);
    long end = ftell(f);
    std::string tail;  // the file from `pos` to its end
    std::string found;
    for (long pos = end; pos > 0 && found.empty();) {
        long start = pos > block ? pos - block : 0;
        std::vector<char> buf(static_cast<size_t>(pos - start));
        fseek(f, start, SEEK_SET);
        if (fread(buf.data(), 1, buf.size(), f) != buf.size()) {
            break;
        }
        tail.insert(0, buf.data(), buf.size());
        pos = start;
        // A header starts the file or follows a newline.
        for (size_t at = tail.rfind(HEADER_START); at != std::string::npos;
             at = at ? tail.rfind(HEADER_START, at - 1) : std::string::npos) {
            if ((at == 0 && pos == 0) || (at > 0 && tail[at - 1] == '\n')) {
                size_t nl = tail.find('\n', at);
                found = tail.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
                break;
            }
            if (at == 0) {
                break;
            }
        }
    }
    fclose(f);
    return found;
}

FILE *recordOpenTrace(const std::string &path, const std::string &header, std::string *error) {
    std::string last = recordLastTraceHeader(path);
    FILE *f = recordOpenAppend(path, error);
    if (f && last != header) {
        fputs(header.c_str(), f);
        fflush(f);
    }
    return f;
}
