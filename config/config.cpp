/*
 * Chooses one entry of the project table and copies it into the static fields of Config. A release
 * run goes by the executable's file name, a development run by PATCHER_PROJECT, and both fall back
 * to the default id. load_config_for_process loads the chosen entry first and applies the
 * development overrides after it, since Config::load would overwrite them. The folder and file
 * name checks read the same table and leave Config unchanged.
 */
#include "config/config.h"

#include <QDir>
#include <QFileInfo>

#include "config/projects.h"

namespace {

// Gives exactly 32 bytes or an empty array: 64 hex digits make a key, 62 make none, and
// updateKeys() leaves an empty one out.
QByteArray decode_key(const QString& hex) {
    QByteArray raw = QByteArray::fromHex(hex.trimmed().toLatin1());
    return raw.size() == 32 ? raw : QByteArray();
}

QString env(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

}  // namespace

const QStringList& PUBLIC_DNS_SERVERS() {
    // Quad9, Google Public DNS, Cloudflare, then the two OpenDNS resolvers.
    static const QStringList servers = {QStringLiteral("9.9.9.9"), QStringLiteral("8.8.8.8"),
                                        QStringLiteral("1.1.1.1"), QStringLiteral("208.67.222.222"),
                                        QStringLiteral("208.67.220.220")};
    return servers;
}

void Config::load(const Project& p) {
    projectId = p.id;
    projectName = p.name;
    windowTitle = p.window_title;
    resourcesPath = p.resources_path;
    iconPath = p.resources_path + QDir::separator() + p.icon;
    lockFile = p.lock_file;
    logFile = p.log_file;
    patchBaseUrl = p.patch_base_url;
    mirrorBaseUrls = p.mirror_urls;
    patchListFile = p.patch_list_file;
    gameBinName = p.game_binary;
    configBinName = p.config_binary;
    packExtension = p.pack_extension;
    indexExtension = p.index_extension;
    multiLanguage = p.multi_language;
    languages = p.languages;
    languageIcons = p.language_icons;
    updateKey = decode_key(p.update_key);
    updateKeyNext = decode_key(p.update_key_next);
    // Not taken from the project, so a caller that wants other resolvers sets them after load().
    fallbackDnsServers = PUBLIC_DNS_SERVERS();
    caFile.clear();
}

QVector<QByteArray> Config::updateKeys() {
    QVector<QByteArray> keys;
    for (const QByteArray& key : {updateKey, updateKeyNext})
        if (!key.isEmpty()) keys << key;
    return keys;
}

QString Config::get_stylesheet_path() {
    return resourcesPath + QDir::separator() + QStringLiteral("style.css");
}

QString select_project_id(const QString& executablePath, const QString& envProject, bool development) {
    if (!development) {
        const QString exe = QFileInfo(executablePath).fileName().toLower();
        // The whole table name must occur in the file name, case ignored: "my-game.exe" matches
        // "Game.exe", "game (1).exe" does not. The first match in table order wins.
        for (const Project& p : PROJECTS())
            if (exe.contains(p.executable_name.toLower())) return p.id;
    } else if (!envProject.isEmpty() && find_project(envProject)) {
        return envProject;
    }
    return QString::fromLatin1(DEFAULT_PROJECT);
}

bool name_matches_no_project(const QString& executablePath) {
    const QString exe = QFileInfo(executablePath).fileName().toLower();
    for (const Project& p : PROJECTS())
        if (exe.contains(p.executable_name.toLower())) return false;
    return true;
}

QString folder_owner(const QString& folder, const QString& chosenId) {
    const QDir dir(folder);
    for (const Project& p : PROJECTS()) {
        // The chosen project's own files are expected in the folder and prove nothing.
        if (p.id == chosenId) continue;
        // The state file's name follows the project id (patcher/release/release_state).
        for (const QString& own : {p.executable_name, p.lock_file, p.id + QStringLiteral(".release")})
            if (QFileInfo::exists(dir.filePath(own))) return p.id;
    }
    return {};
}

QString get_project_id(const QString& executablePath, bool development) {
    return select_project_id(executablePath, env("PATCHER_PROJECT"), development);
}

void load_config_for_process(const QString& executablePath, bool development) {
    // The pointer is dereferenced untested, so DEFAULT_PROJECT must be in the table; the other ids
    // come from it or were looked up.
    Config::load(*find_project(get_project_id(executablePath, development)));
    if (!development) return;
    // Test seams; a release build never reads them.
    const QString base = env("PATCHER_PATCH_BASE_URL");
    if (!base.isEmpty()) Config::patchBaseUrl = base;
    const QString mirrors = env("PATCHER_MIRROR_URLS");
    if (!mirrors.isEmpty()) Config::mirrorBaseUrls = mirrors.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString dns = env("PATCHER_DNS_SERVERS");
    if (!dns.isEmpty()) Config::fallbackDnsServers = dns.split(QLatin1Char(','), Qt::SkipEmptyParts);
    Config::caFile = env("PATCHER_CA_FILE");
    const QString key = env("PATCHER_UPDATE_KEY");
    // A non-empty value that does not decode to 32 bytes clears the project's key instead of
    // keeping it.
    if (!key.isEmpty()) Config::updateKey = decode_key(key);
    const QString next = env("PATCHER_UPDATE_KEY_NEXT");
    if (!next.isEmpty()) Config::updateKeyNext = decode_key(next);
}
