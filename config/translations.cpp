/*
 * Turns catalogue keys into shown text. text_of chooses between the current language and the fixed
 * single-language text, format_text fills in the arguments, and render_text joins the two for a
 * KeyedText. The lookup tables are built once, at first use, from catalogue_rows(). The current
 * language is a shared atomic index that only set_language_by_index writes, after a range check,
 * so it can index LANG_CODES directly.
 */
#include "config/translations.h"

#include <QVariant>
#include <atomic>

#include "config/config.h"
#include "config/translations_data.h"

namespace {

// Written by the GUI thread, read by both: an atomic index is never seen half-written.
std::atomic<int> currentLanguage{0};

}  // namespace

// The order must match the texts array of CatalogueRow, which is read by the same index.
const QStringList& LANG_CODES() {
    static const QStringList codes = {QStringLiteral("en"), QStringLiteral("it"), QStringLiteral("ro"),
                                      QStringLiteral("tr"), QStringLiteral("cz"), QStringLiteral("de")};
    return codes;
}

// If a key occurs in two rows, the later row wins here, while fixed_text returns the first one's
// text.
const QHash<QString, QHash<QString, QString>>& TRANSLATIONS() {
    static const QHash<QString, QHash<QString, QString>> table = [] {
        QHash<QString, QHash<QString, QString>> t;
        for (const CatalogueRow& row : catalogue_rows())
            for (int i = 0; i < LANG_CODES().size(); ++i) t[LANG_CODES()[i]].insert(row.key, row.texts[i]);
        return t;
    }();
    return table;
}

const QStringList& CATALOGUE_KEYS() {
    static const QStringList keys = [] {
        QStringList k;
        for (const CatalogueRow& row : catalogue_rows()) k << row.key;
        return k;
    }();
    return keys;
}

QString fixed_text(const QString& key) {
    for (const CatalogueRow& row : catalogue_rows())
        if (row.key == key) return row.fixed;
    return {};
}

// An index out of range is ignored and the current language stays.
void set_language_by_index(int index) {
    if (index >= 0 && index < LANG_CODES().size()) currentLanguage.store(index);
}

int current_language_index() {
    return currentLanguage.load();
}

// Tries the current language, then English, then returns the key itself. A key present with an
// empty text yields that empty text, without falling back.
QString t(const QString& key) {
    const auto& table = TRANSLATIONS();
    const auto lang = table.constFind(LANG_CODES()[currentLanguage.load()]);
    if (lang != table.constEnd() && lang->contains(key)) return lang->value(key);
    const auto english = table.constFind(QStringLiteral("en"));
    if (english != table.constEnd() && english->contains(key)) return english->value(key);
    return key;
}

// In the single-language case an empty text counts as none, and the key is shown instead.
QString text_of(const QString& key) {
    if (Config::multiLanguage) return t(key);
    const QString fixed = fixed_text(key);
    return fixed.isEmpty() ? key : fixed;
}

// Arguments are used from left to right: "%s: %d%%" with "a" and 5 gives "a: 5%". A missing
// argument gives an empty string, 0 or 0.000, and surplus ones are ignored. Inserted text is not
// scanned again, so a "%s" inside an argument stays as it is.
QString format_text(const QString& templ, const QVariantList& args) {
    QString out;
    out.reserve(templ.size() + 32);
    int next = 0;
    for (int i = 0; i < templ.size(); ++i) {
        const QChar c = templ[i];
        if (c != QLatin1Char('%') || i + 1 >= templ.size()) {
            out += c;
            continue;
        }
        const QStringRef rest = templ.midRef(i + 1);
        const QVariant arg = next < args.size() ? args[next] : QVariant();
        if (rest.startsWith(QLatin1String("s"))) {
            out += arg.toString();
            ++next;
            i += 1;
        } else if (rest.startsWith(QLatin1String("d"))) {
            out += QString::number(arg.toLongLong());
            ++next;
            i += 1;
        } else if (rest.startsWith(QLatin1String(".3f"))) {
            out += QString::number(arg.toDouble(), 'f', 3);
            ++next;
            // Skips ".3f"; the loop's own step then moves past the percent sign.
            i += 3;
        } else if (rest.startsWith(QLatin1String("%"))) {
            out += QLatin1Char('%');
            i += 1;
        } else {
            // For an unknown specifier only the percent sign is copied here; the next turn copies
            // the character after it.
            out += c;
        }
    }
    return out;
}

QString render_text(const KeyedText& text) {
    QVariantList args;
    // Nested texts are rendered to plain strings first, since format_text knows nothing of
    // KeyedText.
    args.reserve(text.args.size());
    for (const QVariant& arg : text.args)
        args << (arg.userType() == qMetaTypeId<KeyedText>() ? QVariant(render_text(arg.value<KeyedText>()))
                                                            : arg);
    return format_text(text_of(text.key), args);
}
