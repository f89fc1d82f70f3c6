#include "patcher/run/queue_host.h"

#include "config/logger.h"

void QueueHost::switchResolvers(const char* routine, const QString& remote, const QString& why) {
    if (logger) {
        if (remote.isEmpty())
            logger->info(routine, why);
        else
            logger->info(routine, QStringLiteral("%1(%2) failed: %3; overriding DNS and retrying")
                                      .arg(QLatin1String(routine), remote, why));
    }
    // Written now, not with a queued file's lines: it concerns every transfer after it.
    override_dns();
    _dns_overridden = true;
}
