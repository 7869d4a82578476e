// log.h - tarvold's log: standard error in the foreground (-f), syslog
// once detached.
#ifndef TARVOLD_LOG_H
#define TARVOLD_LOG_H

#include <netinet/in.h>
#include <string>

namespace tarvold {

// Set by -f: log lines go to standard error, prefixed "tarvold: ".
extern bool foreground;

__attribute__((format(printf, 2, 3))) void log_msg(int priority, const char *fmt, ...);

// "127.0.0.1:PORT" of a sender, for the log.
std::string address_text(const sockaddr_in &a);

} // namespace tarvold

#endif
