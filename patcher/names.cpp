/*
 * Decides whether a name from a patch list may become a file in the client folder, and makes
 * untrusted text fit for a log line. name_verdict() turns away empty and overlong names, splits
 * the rest into components and runs the RULES table over them; verdict_reason() finds the wording
 * in the same table. launcher_files() builds the list that the last rule compares with, and the
 * caller hands it in. The checks work on the text alone and never look at the disk.
 */
#include "patcher/names.h"

#include <algorithm>

#include "config/config.h"
#include "config/configManager.h"
#include "config/projects.h"
#include "patcher/release_state.h"

namespace {

bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7f;
}

// Characters that reorder the text around them when shown.
bool is_bidi_control(char32_t c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Neither slash is in the set, since they separate components, so the test can run over a whole
// name. The colon is: "dir/a:b" is refused here, though it has no drive letter.
bool is_windows_reserved_character(QChar c) {
    return QStringLiteral("<>:\"|?*").contains(c);
}

// Windows drops trailing dots and spaces from a component, so "... " or ".. " can act as "..".
bool is_parent_component(const QString& component) {
    if (component.size() < 2) return false;
    int dots = 0;
    for (QChar c : component) {
        if (c == QLatin1Char('.'))
            ++dots;
        else if (c != QLatin1Char(' '))
            return false;
    }
    // Two dots are enough wherever the spaces lie: ".. " counts 2 and is a parent, while ". "
    // counts 1 and is left to the rule on trailing dots and spaces.
    return dots >= 2;
}

// Windows opens the device for these whatever follows the first dot ("nul.txt", "COM1 .log").
bool is_device_name(const QString& component) {
    static const QStringList devices = [] {
        QStringList d = {QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
                         QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
        for (const QString& port : {QStringLiteral("COM"), QStringLiteral("LPT")}) {
            for (char digit = '0'; digit <= '9'; ++digit) d << port + QLatin1Char(digit);
            // Windows also takes the superscript digits 1, 2 and 3 as port numbers, so COM and LPT
            // followed by one of them are devices too.
            for (const QChar superscript : {QChar(0x00b9), QChar(0x00b2), QChar(0x00b3)})
                d << port + superscript;
        }
        return d;
    }();
    // Without a dot indexOf() gives -1, and left(-1) is the whole component. "COM1 .log" is cut to
    // "COM1 " and then to "COM1", a device; "console.txt" is cut to "console", which is not in the
    // list.
    QString base = component.left(component.indexOf(QLatin1Char('.')));
    while (base.endsWith(QLatin1Char(' '))) base.chop(1);
    return devices.contains(base, Qt::CaseInsensitive);
}

// Characters, not UTF-16 units: a pair of surrogates is one.
int character_count(const QString& text) {
    // Only the low half of a pair is taken off: "a" followed by one emoji is 3 units with 1 low
    // surrogate, so 2 characters.
    return static_cast<int>(
        text.size() - std::count_if(text.begin(), text.end(), [](QChar c) { return c.isLowSurrogate(); }));
}

// Either slash separates, as on Windows: "a\b//./c" gives a, b, c. With "." gone, "./x" has one
// component and is still seen as a name at the top of the client folder.
QStringList components_of(const QString& name) {
    QStringList parts = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    parts.removeAll(QString());
    parts.removeAll(QStringLiteral("."));
    return parts;
}

// A name as the rules look at it.
struct Candidate {
    const QString& name;
    const QStringList& components;  // without empty and "." components
    const QStringList& launcherFiles;
};

// Testing single UTF-16 units is enough here: the characters the two tests look for all lie below
// U+10000, and no surrogate half falls in their ranges.
bool any_character(const QString& name, bool (*test)(char32_t)) {
    return std::any_of(name.begin(), name.end(), [test](QChar c) { return test(c.unicode()); });
}

bool any_component(const QStringList& components, bool (*test)(const QString&)) {
    return std::any_of(components.begin(), components.end(), test);
}

bool leaves_client(const Candidate& c) {
    const QString& n = c.name;
    if (n.startsWith(QLatin1Char('/')) || n.startsWith(QLatin1Char('\\'))) return true;
    // "C:x" is relative to the current folder of drive C, so the colon alone matters and no slash
    // need follow it. A non-ASCII letter before the colon is no drive, and the Windows-character
    // rule refuses that name instead.
    if (n.size() >= 2 && n[1] == QLatin1Char(':') && n[0].unicode() < 128 && n[0].isLetter()) return true;
    return any_component(c.components, is_parent_component);
}

bool is_launcher_file(const Candidate& c) {
    // The launcher's files lie at the top of the client folder, so "data/x" may share a name with
    // one of them.
    if (c.components.size() != 1) return false;
    QString name = c.components.front();
    if (c.launcherFiles.contains(name, Qt::CaseInsensitive)) return true;
    // Every download ending in ".bz" is unpacked beside itself, under the name without it.
    if (!name.endsWith(QLatin1String(".bz"), Qt::CaseInsensitive)) return false;
    // Takes off ".bz" to get the name the unpacked file will have: if "launcher.exe" is in the
    // list, "launcher.exe.bz" is refused as well.
    name.chop(3);
    return c.launcherFiles.contains(name, Qt::CaseInsensitive);
}

// A verdict with its wording and its test. The order in RULES matters where a name breaks several
// rules: ".." also ends in a dot but is reported as OutsideClient, and "nul." as DeviceName.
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
         return any_component(c.components, [](const QString& part) {
             return part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' '));
         });
     }},
    {NameVerdict::LauncherFile, "name of one of the launcher's own files", is_launcher_file},
};

}  // namespace

NameVerdict name_verdict(const QString& name, const QStringList& launcherFiles) {
    if (name.isEmpty()) return NameVerdict::Empty;
    // Counted first: a name of millions of characters is not looked at further.
    if (character_count(name) > MAX_NAME_CHARACTERS) return NameVerdict::TooLong;
    const QStringList components = components_of(name);
    // The candidate holds references only, so `components` has to be a named variable that
    // outlives the loop below.
    const Candidate candidate{name, components, launcherFiles};
    for (const Rule& rule : RULES)
        if (rule.matches(candidate)) return rule.verdict;
    return NameVerdict::Ok;
}

QString verdict_reason(NameVerdict verdict) {
    switch (verdict) {
        case NameVerdict::Ok:
            return {};
        case NameVerdict::Empty:
            return QStringLiteral("empty name");
        case NameVerdict::TooLong:
            return QStringLiteral("name longer than %1 characters").arg(MAX_NAME_CHARACTERS);
        // The remaining verdicts come from RULES, so a new rule brings its own wording and needs
        // no case here.
        default:
            break;
    }
    for (const Rule& rule : RULES)
        if (rule.verdict == verdict) return QString::fromUtf8(rule.reason);
    return {};
}

QStringList launcher_files(const QString& logFile, const QString& lockFile) {
    QStringList files = {logFile,   Config::previousLogFile,   QString::fromUtf8(CONFIG_PATH),
                         lockFile,  Config::tempPatchFilePath, Config::tempPatchScriptPath};
    for (const Project& p : PROJECTS()) files << p.executable_name << release_state_file(p.id);
    // An empty entry would match a file called just ".bz", which is_launcher_file() shortens to an
    // empty name.
    files.removeAll(QString());
    files.removeDuplicates();
    return files;
}

QString escaped_for_log(const QString& text, int maxCharacters) {
    QString out;
    int shown = 0;
    for (auto it = text.begin(); it != text.end() && shown < maxCharacters; ++it, ++shown) {
        char32_t c = it->unicode();
        if (it->isHighSurrogate() && it + 1 != text.end() && (it + 1)->isLowSurrogate()) {
            c = QChar::surrogateToUcs4(*it, *(it + 1));
            out += *it++;
            out += *it;
            continue;
        }
        // U+0080 to U+009F are control characters too. is_control() leaves them out, so
        // name_verdict() does not refuse them, but a log must not show them raw.
        if (is_control(c) || (c >= 0x80 && c <= 0x9f))
            out += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
        else if (is_bidi_control(c) || c == 0x2028 || c == 0x2029)
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
        else
            out += *it;
    }
    const int total = character_count(text);
    // A text of 250 characters cut at 200 ends in "... (250 characters)".
    if (shown < total) out += QStringLiteral("... (%1 characters)").arg(total);
    return out;
}
