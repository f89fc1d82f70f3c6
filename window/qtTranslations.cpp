/*
 * Puts Qt's own texts into the chosen language: a Qt catalogue file found on disk is preferred,
 * and without a loadable one only the Yes, No and OK buttons are translated, from the launcher's
 * texts.
 */
#include "window/qtTranslations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>

#include "config/translations.h"

QString QtTranslations::CatalogueButtons::translate(const char* context, const char* sourceText, const char*,
                                                    int) const {
    // The platform theme names the standard buttons of a message box.
    if (qstrcmp(context, "QPlatformTheme") != 0) return {};
    if (qstrcmp(sourceText, "&Yes") == 0) return text_of(QStringLiteral("button_yes"));
    if (qstrcmp(sourceText, "&No") == 0) return text_of(QStringLiteral("button_no"));
    if (qstrcmp(sourceText, "OK") == 0) return text_of(QStringLiteral("button_ok"));
    // A null string makes Qt ask the next installed translator and, failing all, show the source
    // text.
    return {};
}

QString QtTranslations::fileFor(const QString& languageCode) {
    if (languageCode.isEmpty() || languageCode == QLatin1String("en")) return {};
    // Qt names its Czech catalogue by the language code, so "cz" looks for qtbase_cs.qm.
    const QString qtCode = languageCode == QLatin1String("cz") ? QStringLiteral("cs") : languageCode;
    const QString name = QStringLiteral("qtbase_%1.qm").arg(qtCode);
    const QString appDir = QCoreApplication::applicationDirPath();
    // The first hit wins, so a file beside the program takes precedence over the one in Qt's own
    // directory.
    for (const QString& dir : {appDir, appDir + QStringLiteral("/translations"),
                               QLibraryInfo::location(QLibraryInfo::TranslationsPath)}) {
        const QString path = dir + QLatin1Char('/') + name;
        if (QFileInfo(path).isFile()) return path;
    }
    return {};
}

void QtTranslations::use(const QString& languageCode) {
    // Removing the previous translator first keeps at most one of the two installed, and leaves
    // none for English.
    if (installed) {
        QCoreApplication::removeTranslator(&translator);
        installed = false;
    }
    if (catalogueInstalled) {
        QCoreApplication::removeTranslator(&catalogueButtons);
        catalogueInstalled = false;
    }
    if (languageCode.isEmpty() || languageCode == QLatin1String("en")) return;
    const QString file = fileFor(languageCode);
    if (!file.isEmpty() && translator.load(file)) {
        installed = QCoreApplication::installTranslator(&translator);
        return;
    }
    catalogueInstalled = QCoreApplication::installTranslator(&catalogueButtons);
}
