#include "window/qtTranslations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>

QString QtTranslations::fileFor(const QString& languageCode) {
    if (languageCode.isEmpty() || languageCode == QLatin1String("en")) return {};
    const QString qtCode = languageCode == QLatin1String("cz") ? QStringLiteral("cs") : languageCode;
    const QString name = QStringLiteral("qtbase_%1.qm").arg(qtCode);
    const QString appDir = QCoreApplication::applicationDirPath();
    for (const QString& dir : {appDir, appDir + QStringLiteral("/translations"),
                               QLibraryInfo::location(QLibraryInfo::TranslationsPath)}) {
        const QString path = dir + QLatin1Char('/') + name;
        if (QFileInfo(path).isFile()) return path;
    }
    return {};
}

void QtTranslations::use(const QString& languageCode) {
    if (installed) {
        QCoreApplication::removeTranslator(&translator);
        installed = false;
    }
    const QString file = fileFor(languageCode);
    if (file.isEmpty() || !translator.load(file)) return;
    installed = QCoreApplication::installTranslator(&translator);
}
