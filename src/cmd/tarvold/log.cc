// log.cc - tarvold's log.
#include "log.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace tarvold {

// Read afresh on each log_msg call, so lines logged before it is set go to syslog.
bool foreground = false;

void log_msg(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (foreground) {
        std::fputs("tarvold: ", stderr);
        std::vfprintf(stderr, fmt, ap);
        // The newline is added here, so callers' formats need none.
        std::fputc('\n', stderr);
        std::fflush(stderr);
    } else {
        ::vsyslog(priority, fmt, ap);
    }
    va_end(ap);
}

std::string address_text(const sockaddr_in &a) {
    // The "?" stands in the text if inet_ntop fails, as its result goes unchecked.
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

} // namespace tarvold
