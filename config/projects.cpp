/*
 * Builds the fixed table of projects from values they share and values passed per project, and
 * finds an entry by id. The table is made at the first call of PROJECTS() and is not changed
 * afterwards. Pointers from find_project therefore stay valid until the program's static objects
 * are destroyed.
 */
#include "config/projects.h"

namespace {

// Position links these names to kLanguageIcons and to LANG_CODES in translations.cpp, so a
// language is added or moved in all of them together. PROJECTS() copies both lists and must not be
// called from another file's static initialiser, which may run before they exist.
const QStringList kLanguages = {QStringLiteral("English"), QStringLiteral("Italiano"),
                                QStringLiteral("Română"),  QStringLiteral("Türkçe"),
                                QStringLiteral("Český"),   QStringLiteral("Deutsch")};
const QStringList kLanguageIcons = {
    QStringLiteral("resources/lang/en.png"), QStringLiteral("resources/lang/it.png"),
    QStringLiteral("resources/lang/ro.png"), QStringLiteral("resources/lang/tr.png"),
    QStringLiteral("resources/lang/cz.png"), QStringLiteral("resources/lang/de.png")};

// Nearly all parameters are plain C strings, so two swapped arguments still compile; check the
// order against the calls in PROJECTS().
Project make(const char* id, const char* name, const char* exe, const char* lock, const char* url,
             const char* mirrors, const char* pack, const char* index, bool multi, const char* key,
             const char* nextKey) {
    Project p;
    p.id = QString::fromUtf8(id);
    p.name = QString::fromUtf8(name);
    p.window_title = p.name + QStringLiteral(" - Patcher");
    p.resources_path = QStringLiteral("resources");
    p.icon = QStringLiteral("drovan.ico");
    p.executable_name = QString::fromUtf8(exe);
    p.lock_file = QString::fromUtf8(lock);
    p.log_file = QStringLiteral("patch.log");
    p.patch_base_url = QString::fromUtf8(url);
    // URLs are separated by spaces. Skipping empty parts makes an empty setting an empty list, not
    // a list with one blank URL, and lets doubled spaces pass.
    p.mirror_urls = QString::fromUtf8(mirrors).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    p.patch_list_file = QStringLiteral("patchlist");
    p.game_binary = QStringLiteral("drovanclient.exe");
    p.config_binary = QStringLiteral("config.exe");
    p.pack_extension = QString::fromUtf8(pack);
    p.index_extension = QString::fromUtf8(index);
    p.multi_language = multi;
    if (multi) {
        p.languages = kLanguages;
        p.language_icons = kLanguageIcons;
    }
    p.update_key = QString::fromUtf8(key);
    p.update_key_next = QString::fromUtf8(nextKey);
    return p;
}

}  // namespace

// Must equal the id of a table entry, or find_project returns nullptr for it.
const char* const DEFAULT_PROJECT = "velk";

const std::vector<Project>& PROJECTS() {
    static const std::vector<Project> table = {
        make("velk", "Velk", "VelkDvn.exe", "velk.lock", VELK_PATCH_BASE_URL, VELK_MIRROR_URLS, ".kpk",
             ".kix", false, VELK_UPDATE_KEY, VELK_UPDATE_KEY_NEXT),
        make("pirune", "Pirune", "ClassicDvn.exe", "ClassicDrovan.lock", PIRUNE_PATCH_BASE_URL,
             PIRUNE_MIRROR_URLS, ".rpk", ".rix", true, PIRUNE_UPDATE_KEY, PIRUNE_UPDATE_KEY_NEXT),
        make("quorvane", "Quorvane", "Quorvane.exe", "quorvane.lock", QUORVANE_PATCH_BASE_URL,
             QUORVANE_MIRROR_URLS, ".qpk", ".qix", true, QUORVANE_UPDATE_KEY, QUORVANE_UPDATE_KEY_NEXT),
    };
    return table;
}

// The comparison is case-sensitive and an unknown id gives nullptr. The result points into the
// static table, so the caller must not delete it.
const Project* find_project(const QString& id) {
    for (const Project& p : PROJECTS())
        if (p.id == id) return &p;
    return nullptr;
}
