#pragma once
#include <QHash>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantList>

const QStringList& LANG_CODES();
// language code -> key -> text
const QHash<QString, QHash<QString, QString>>& TRANSLATIONS();
// Keys in catalogue order.
const QStringList& CATALOGUE_KEYS();
// The single-language text of a key; empty when the key has none.
QString fixed_text(const QString& key);

void set_language_by_index(int index);
int current_language_index();
QString t(const QString& key);
// The text of a key as shown: t(key) for multilingual projects, the fixed text otherwise.
QString text_of(const QString& key);
// printf-style filling of a catalogue template ("%s", "%d", "%.3f").
QString format_text(const QString& templ, const QVariantList& args);

// A shown text kept as its key and arguments, so it can be shown again in another language.
// An argument that is itself a KeyedText is rendered in the same language.
struct KeyedText {
    QString key;
    QVariantList args;
    bool isEmpty() const { return key.isEmpty(); }
};
Q_DECLARE_METATYPE(KeyedText)

// text_of(key) filled with the arguments, as format_text does.
QString render_text(const KeyedText& text);
