#pragma once
// Files may grow no further than a given size while it lives, in this process and the programs
// it starts: a write past that fails with EFBIG ("File too large"), as on a full disk.

#include <signal.h>
#include <sys/resource.h>

namespace velmora::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &FWas);
        FSignal = ::signal(SIGXFSZ, SIG_IGN);  // the error, not the signal that ends the process
        const struct rlimit limit = {bytes, FWas.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FWas);
        ::signal(SIGXFSZ, FSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit FWas {};
    sighandler_t FSignal;
};

}  // namespace velmora::test
