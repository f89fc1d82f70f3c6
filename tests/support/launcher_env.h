#pragma once
// The environment a development launcher runs in under test: offscreen, pointed at a patch
// server on loopback, with fallback resolvers that can never leave this machine.
#include <QProcessEnvironment>
#include <QString>

inline QProcessEnvironment launcher_environment(const QString& patchBaseUrl,
                                                const QString& project = QString()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("PATCHER_PATCH_BASE_URL", patchBaseUrl);
    env.insert("PATCHER_DNS_SERVERS", "127.0.0.1:9");
    if (!project.isEmpty()) env.insert("PATCHER_PROJECT", project);
    return env;
}
