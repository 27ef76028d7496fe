// Stands in for the descriptor calls that loopback sockets and pseudo-terminals never fail, so
// that the open paths can be shown failing there. Each failure is armed by setting its error;
// 0 passes the call on to the C library.
#pragma once

struct DescriptorFaults {
    int setfl_errno = 0;       // fcntl(F_SETFL)
    int so_error_errno = 0;    // getsockopt(SOL_SOCKET, SO_ERROR)
    int setsockopt_errno = 0;  // setsockopt, any option
};

DescriptorFaults &descriptorFaults();

// Arms the given failures for its lifetime.
class DescriptorFaultScope {
   public:
    explicit DescriptorFaultScope(const DescriptorFaults &faults) { descriptorFaults() = faults; }
    ~DescriptorFaultScope() { descriptorFaults() = DescriptorFaults{}; }
    DescriptorFaultScope(const DescriptorFaultScope &) = delete;
    DescriptorFaultScope &operator=(const DescriptorFaultScope &) = delete;
};
