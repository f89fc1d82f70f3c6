#pragma once
#include <QString>
#include <QTranslator>

// Qt's own texts (Yes, No, OK in message boxes) in the interface language, from
// qtbase_<language>.qm: beside the executable on Windows, Qt's translations folder elsewhere.
class QtTranslations {
public:
    // `languageCode` as in the message catalogue ("cz" is Qt's "cs"). English, or a language
    // Qt has no file for, leaves Qt's built-in English. Needs the application object.
    void use(const QString& languageCode);
    // The file that serves `languageCode`, empty when there is none.
    static QString fileFor(const QString& languageCode);

private:
    QTranslator translator;
    bool installed = false;
};
