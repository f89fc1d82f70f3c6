/*
 * Decides whether a name from a patch list may become a file in the client folder, and words the
 * refusal. name_verdict judges a name alone by walking RULES, whose tests look at the raw name or
 * at its components. NameTable adds the conflicts between names: it remembers two comparison keys
 * for each accepted name and its folders, so its answers depend on the order of the admit calls.
 * launcher_files lists the names to be refused as the launcher's own, and escaped_for_log prepares
 * text from outside for a log line.
 */
#include "patcher/release/names.h"

#include <QRegularExpression>
#include <algorithm>

#include "config/config.h"
#include "config/configManager.h"
#include "config/projects.h"
#include "config/temporaries.h"
#include "patcher/release/release_state.h"

namespace {

bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7f;
}

// Characters that reorder the text around them when shown.
bool is_bidi_control(char32_t c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Unicode's default-ignorable code points: shown as nothing, so "patch.log" followed by one
// reads as the log, and a file system may store or compare it as if it were not there.
bool is_default_ignorable(char32_t c) {
    return c == 0x00ad || c == 0x034f || c == 0x061c || c == 0x115f || c == 0x1160 || c == 0x17b4 ||
           c == 0x17b5 || (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 ||
           (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || c == 0xffa0 || (c >= 0xfff0 && c <= 0xfff8) ||
           (c >= 0x1bca0 && c <= 0x1bca3) || (c >= 0x1d173 && c <= 0x1d17a) || (c >= 0xe0000 && c <= 0xe0fff);
}

// Windows gives a long name a short alias such as VELKDV~1.EXE; a list name of that form may
// open another file, the launcher's own included.
bool is_short_name_alias(const QString& component) {
    // Matches "VELKDV~1.EXE" and "a~12". "~1.txt" does not match, since a character must precede
    // the tilde, nor does "a~1.b.c", since at most one dotted part may follow the digits.
    static const QRegularExpression alias(QStringLiteral(".~[0-9]+(\\.[^.]*)?$"));
    return alias.match(component).hasMatch();
}

// The two slashes are absent from this set because components_of treats them as separators.
bool is_windows_reserved_character(QChar c) {
    return QStringLiteral("<>:\"|?*").contains(c);
}

// Windows drops trailing dots and spaces from a component, so "... " or ".. " can act as "..".
bool is_parent_component(const QString& component) {
    // Needs at least two dots and nothing else but spaces: ".. " and ". ." count as a parent,
    // "..a" does not.
    if (component.size() < 2) return false;
    int dots = 0;
    for (QChar c : component) {
        if (c == QLatin1Char('.'))
            ++dots;
        else if (c != QLatin1Char(' '))
            return false;
    }
    return dots >= 2;
}

// Windows opens the device for these whatever follows the first dot ("nul.txt", "COM1 .log").
bool is_device_name(const QString& component) {
    static const QStringList devices = [] {
        QStringList d = {QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
                         QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
        for (const QString& port : {QStringLiteral("COM"), QStringLiteral("LPT")}) {
            for (char digit = '0'; digit <= '9'; ++digit) d << port + QLatin1Char(digit);
            // Windows reads the superscripts 1, 2 and 3 as port digits, so these names open
            // devices too.
            for (const QChar superscript : {QChar(0x00b9), QChar(0x00b2), QChar(0x00b3)})
                d << port + superscript;
        }
        return d;
    }();
    // Without a dot indexOf gives -1, and left(-1) keeps the whole component. "COM1 .log" becomes
    // "COM1 " here and "COM1" after the spaces are cut.
    QString base = component.left(component.indexOf(QLatin1Char('.')));
    while (base.endsWith(QLatin1Char(' '))) base.chop(1);
    return devices.contains(base, Qt::CaseInsensitive);
}

// Characters, not UTF-16 units: a pair of surrogates is one.
int character_count(const QString& text) {
    // A letter followed by one emoji is three units with one low surrogate, so it counts as 2.
    return static_cast<int>(
        text.size() - std::count_if(text.begin(), text.end(), [](QChar c) { return c.isLowSurrogate(); }));
}

// "a\b//./c" gives a, b and c. A ".." stays in, because is_parent_component has to see it.
QStringList components_of(const QString& name) {
    QStringList parts = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    parts.removeAll(QString());
    parts.removeAll(QStringLiteral("."));
    return parts;
}

// A name as the rules look at it.
struct Candidate {
    // References, so a Candidate must not outlive the strings and lists it was built from;
    // name_verdict keeps them as locals or parameters during the walk.
    const QString& name;
    const QStringList& components;  // without empty and "." components
    const QStringList& launcherFiles;
};

// Looks at single UTF-16 units, which is enough for tests whose ranges all lie below U+10000 and
// outside the surrogates.
bool any_character(const QString& name, bool (*test)(char32_t)) {
    return std::any_of(name.begin(), name.end(), [test](QChar c) { return test(c.unicode()); });
}

// Decodes surrogate pairs first, because is_default_ignorable also has ranges above U+FFFF that no
// single unit can match.
bool any_code_point(const QString& name, bool (*test)(char32_t)) {
    const QVector<uint> points = name.toUcs4();
    return std::any_of(points.begin(), points.end(), [test](uint c) { return test(c); });
}

bool any_component(const QStringList& components, bool (*test)(const QString&)) {
    return std::any_of(components.begin(), components.end(), test);
}

bool leaves_client(const Candidate& c) {
    const QString& n = c.name;
    // Tested on the raw name: components_of drops empty parts, and a leading separator would
    // vanish with them.
    if (n.startsWith(QLatin1Char('/')) || n.startsWith(QLatin1Char('\\'))) return true;
    // Covers "C:x" as well as "C:/x". A colon elsewhere is left to the WindowsCharacter rule.
    if (n.size() >= 2 && n[1] == QLatin1Char(':') && n[0].unicode() < 128 && n[0].isLetter()) return true;
    return any_component(c.components, is_parent_component);
}

bool is_launcher_file(const Candidate& c) {
    // The launcher's files are matched at the top of the client folder, so "sub/x" is no match,
    // while "./x" has one component and is checked.
    if (c.components.size() != 1) return false;
    QString name = c.components.front();
    if (c.launcherFiles.contains(name, Qt::CaseInsensitive)) return true;
    // Every download ending in ".bz" is unpacked beside itself, under the name without it.
    if (!name.endsWith(QLatin1String(".bz"), Qt::CaseInsensitive)) return false;
    // Removes the three characters of ".bz" to get the unpacked name. This rule stands before
    // PackedName, so a packed launcher file is reported as LauncherFile.
    name.chop(3);
    return c.launcherFiles.contains(name, Qt::CaseInsensitive);
}

// "sub/" and "sub/." name the folder itself.
bool ends_in_separator(const Candidate& c) {
    // Uses the raw name, as the components no longer show how it ended.
    const QString& n = c.name;
    return n.endsWith(QLatin1Char('/')) || n.endsWith(QLatin1Char('\\')) || n.endsWith(QLatin1String("/.")) ||
           n.endsWith(QLatin1String("\\."));
}

// Keeps a verdict, its wording and its test together; verdict_reason looks the wording up here.
// The tests are plain function pointers, so a lambda used as one cannot capture anything.
struct Rule {
    NameVerdict verdict;
    const char* reason;
    bool (*matches)(const Candidate&);
};

// In order: the first rule a name breaks is its verdict.
const Rule RULES[] = {
    {NameVerdict::OutsideClient, "name outside the client folder (absolute, drive letter or ..)",
     leaves_client},
    {NameVerdict::ControlCharacter, "name with a control character",
     [](const Candidate& c) { return any_character(c.name, is_control); }},
    {NameVerdict::BidiControl, "name with a bidirectional-text control character",
     [](const Candidate& c) { return any_character(c.name, is_bidi_control); }},
    {NameVerdict::WindowsCharacter, "name with a character Windows cannot store (< > : \" | ? *)",
     [](const Candidate& c) {
         return std::any_of(c.name.begin(), c.name.end(), is_windows_reserved_character);
     }},
    {NameVerdict::DeviceName, "name of a Windows device (CON, NUL, COM1, LPT1, ...)",
     [](const Candidate& c) { return any_component(c.components, is_device_name); }},
    {NameVerdict::TrailingDotOrSpace, "name with a component ending in a dot or a space",
     [](const Candidate& c) {
         // Components made of two or more dots were already caught by the first rule, so this
         // meets names such as "a." or "b ".
         return any_component(c.components, [](const QString& part) {
             return part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' '));
         });
     }},
    {NameVerdict::IgnorableCharacter, "name with a zero-width or other invisible character",
     [](const Candidate& c) { return any_code_point(c.name, is_default_ignorable); }},
    {NameVerdict::TrailingSeparator, "name of a folder (ends in a separator)", ends_in_separator},
    {NameVerdict::ComponentTooLong, "name with a component longer than 255 characters",
     [](const Candidate& c) {
         // Measured in UTF-16 units: 130 emoji are 130 characters but 260 units, and are refused.
         return any_component(c.components,
                              [](const QString& part) { return part.size() > MAX_COMPONENT_UNITS; });
     }},
    {NameVerdict::ShortNameAlias, "name of the form NAME~N, which Windows may give another file",
     [](const Candidate& c) { return any_component(c.components, is_short_name_alias); }},
    {NameVerdict::LauncherFile, "name of one of the launcher's own files", is_launcher_file},
    {NameVerdict::PackedName, "name ending in .bz (downloads so named are unpacked under another name)",
     [](const Candidate& c) { return c.name.endsWith(QLatin1String(".bz"), Qt::CaseInsensitive); }},
    {NameVerdict::LauncherTemporary, "name of the launcher's temporary files, removed at every start",
     [](const Candidate& c) { return any_component(c.components, is_temporary_name); }},
};

}  // namespace

// An Ok covers this name alone; conflicts with other names of the list are found by
// NameTable::admit.
NameVerdict name_verdict(const QString& name, const QStringList& launcherFiles) {
    if (name.isEmpty()) return NameVerdict::Empty;
    // Counted first: a name of millions of characters is not looked at further.
    if (character_count(name) > MAX_NAME_CHARACTERS) return NameVerdict::TooLong;
    const QStringList components = components_of(name);
    const Candidate candidate{name, components, launcherFiles};
    for (const Rule& rule : RULES)
        if (rule.matches(candidate)) return rule.verdict;
    return NameVerdict::Ok;
}

QString verdict_reason(NameVerdict verdict) {
    // The verdicts named here have no entry in RULES, so their wording is kept in the switch; the
    // rest are looked up in the table.
    switch (verdict) {
        case NameVerdict::Ok:
            return {};
        case NameVerdict::Empty:
            return QStringLiteral("empty name");
        case NameVerdict::TooLong:
            return QStringLiteral("name longer than %1 characters").arg(MAX_NAME_CHARACTERS);
        case NameVerdict::SameFileAsEarlier:
            return QStringLiteral("name of the same file as an earlier entry (letter case or accents)");
        case NameVerdict::FileAndFolder:
            return QStringLiteral("name of a file and of a folder at once (with an earlier entry)");
        default:
            break;
    }
    for (const Rule& rule : RULES)
        if (rule.verdict == verdict) return QString::fromUtf8(rule.reason);
    return {};
}

QString folded_name(const QString& name) {
    // Normalized last, because folding can leave text that is not in NFC. An accented letter and
    // its base letter plus combining accent thus get one key.
    return components_of(name).join(QLatin1Char('/')).toCaseFolded().normalized(QString::NormalizationForm_C);
}

QString upper_name(const QString& name) {
    const QString joined = components_of(name).join(QLatin1Char('/'));
    QString upper;
    upper.reserve(joined.size());
    for (const uint c : joined.toUcs4()) {
        // Maps one code point to one code point. QString::toUpper would turn "ß" into "SS" and so
        // merge names that differ on disk.
        const uint u = QChar::toUpper(c);
        // Code points above U+FFFF take two UTF-16 units; a cast to char16_t would cut them.
        if (QChar::requiresSurrogates(u)) {
            upper += QChar(QChar::highSurrogate(u));
            upper += QChar(QChar::lowSurrogate(u));
        } else {
            upper += QChar(static_cast<char16_t>(u));
        }
    }
    return upper;
}

NameTable::NameTable(QStringList launcherFiles) : own(std::move(launcherFiles)) {}

// All checks come before the first insert, so a refused name leaves no trace and cannot block a
// later one.
NameVerdict NameTable::admit(const QString& name) {
    const NameVerdict verdict = name_verdict(name, own);
    if (verdict != NameVerdict::Ok) return verdict;
    // Two names clash if either key matches: "ı" and "i" share just the upper-case key, composed
    // and decomposed accents just the folded one. The prefixes keep the two kinds apart within one
    // set.
    const QStringList keys = {QStringLiteral("f:") + folded_name(name),
                              QStringLiteral("u:") + upper_name(name)};
    for (const QString& key : keys) {
        if (files.contains(key)) return NameVerdict::SameFileAsEarlier;
        if (folders.contains(key)) return NameVerdict::FileAndFolder;
    }
    // The folders the name lies in, under both keys: "a/b/c" lies in "a" and "a/b".
    QStringList within;
    // "f:a/b/c" yields "f:a" and "f:a/b". The prefix stays on, so folders compare directly with
    // file keys.
    for (const QString& key : keys)
        for (int slash = key.indexOf(QLatin1Char('/')); slash >= 0;
             slash = key.indexOf(QLatin1Char('/'), slash + 1))
            within << key.left(slash);
    // With "a" accepted as a file, "a/b" is refused here. A folder shared with earlier names is no
    // conflict.
    for (const QString& folder : within)
        if (files.contains(folder)) return NameVerdict::FileAndFolder;
    for (const QString& key : keys) files.insert(key);
    for (const QString& folder : within) folders.insert(folder);
    return NameVerdict::Ok;
}

QStringList launcher_files(const QString& logFile, const QString& lockFile) {
    QStringList files = {logFile,  Config::previousLogFile,   QString::fromUtf8(CONFIG_PATH),
                         lockFile, Config::tempPatchFilePath, Config::tempPatchScriptPath};
    for (const Project& p : PROJECTS()) files << p.executable_name << release_state_file(p.id);
    // Drops empty names and exact repeats; names differing in letter case both stay, which does no
    // harm as is_launcher_file ignores case.
    files.removeAll(QString());
    files.removeDuplicates();
    return files;
}

QString escaped_for_log(const QString& text, int maxCharacters) {
    QString out;
    int shown = 0;
    // The limit counts characters of the input, not of the output, where an escaped one takes up
    // to six.
    for (auto it = text.begin(); it != text.end() && shown < maxCharacters; ++it, ++shown) {
        char32_t c = it->unicode();
        // A valid pair is copied whole as one character: this branch steps to the low half and the
        // loop steps past it. The end test comes before the look at the next unit.
        if (it->isHighSurrogate() && it + 1 != text.end() && (it + 1)->isLowSurrogate()) {
            c = QChar::surrogateToUcs4(*it, *(it + 1));
            out += *it++;
            out += *it;
            continue;
        }
        // Includes U+0080 to U+009F, among them the next-line control U+0085. A line feed comes
        // out as \x0a; the line and paragraph separators are handled in the next branch.
        if (is_control(c) || (c >= 0x80 && c <= 0x9f))
            out += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
        else if (is_bidi_control(c) || c == 0x2028 || c == 0x2029)
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
        else
            out += *it;
    }
    const int total = character_count(text);
    // With the default limit, a text of 250 ordinary characters shows 200 and then "... (250
    // characters)".
    if (shown < total) out += QStringLiteral("... (%1 characters)").arg(total);
    return out;
}
