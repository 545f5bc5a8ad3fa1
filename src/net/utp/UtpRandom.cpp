#include "net/utp/UtpRandom.h"

#include <cerrno>
#include <cstdlib>
#include <random>

#include <sys/random.h>

uint32_t UtpSecureRandom32() {
    uint32_t value = 0;
    for (;;) {
        ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == ssize_t(sizeof value))
            return value;
        if (got < 0 && errno != EINTR)
            break;
    }
    // No getrandom: the library's device source reads the same kernel pool.
    std::random_device device;
    return uint32_t(device());
}
