#pragma once
#include <QString>
#include <QTranslator>

// Qt's own texts (Yes, No, OK in message boxes) in the interface language, from
// qtbase_<language>.qm: beside the executable on Windows, Qt's translations folder elsewhere.
// For a language Qt ships no file for (Romanian), the three come from our own catalogue.
class QtTranslations {
public:
    // `languageCode` as in the message catalogue ("cz" is Qt's "cs"). English, or a language
    // Qt has no file for, leaves Qt's built-in English. Needs the application object.
    void use(const QString& languageCode);
    // The file that serves `languageCode`, empty when there is none.
    static QString fileFor(const QString& languageCode);

private:
    // Answers only the message box buttons, from the catalogue in the current language.
    class CatalogueButtons : public QTranslator {
    public:
        QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                          int n = -1) const override;
        bool isEmpty() const override { return false; }
    };
    QTranslator translator;
    CatalogueButtons catalogueButtons;
    bool installed = false;
    bool catalogueInstalled = false;
};
