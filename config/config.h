#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

struct Project;

// The chosen project's settings plus the fixed ones. Filled once by load() before anything
// reads it; read-only afterwards except clientRepair.
class Config {
public:
    static constexpr int currentVersion = 30;
    static constexpr int maxNetworkRetries = 3;
    // The first wait between tries of a file, doubled after each (the scheduler's back-off).
    static inline int retryWaitMs = 1000;
    static inline const QString tempPatchFilePath = QStringLiteral("newpatch.exe");
    static inline const QString tempPatchScriptPath = QStringLiteral("newpatch.bat");
    // The log of the run before this one, kept when a start empties "patch.log".
    static inline const QString previousLogFile = QStringLiteral("patch.previous.log");
    static inline bool clientRepair = false;
    static inline bool skipPatch = false;

    static inline QString projectId;
    static inline QString projectName;
    static inline QString windowTitle;
    static inline QString resourcesPath;
    static inline QString iconPath;
    static inline QString lockFile;
    static inline QString logFile;
    static inline QString patchBaseUrl;
    // Mirrors of the release, each a base URL ending in "/" (the build's, or the seam's).
    static inline QStringList mirrorBaseUrls;
    static inline QString patchListFile;
    static inline QString gameBinName;
    static inline QString configBinName;
    static inline QString packExtension;
    static inline QString indexExtension;
    static inline bool multiLanguage = false;
    static inline QStringList languages;
    static inline QStringList languageIcons;

    // Raw 32-byte Ed25519 public keys that sign the project's releases; empty when none.
    static inline QByteArray updateKey;
    static inline QByteArray updateKeyNext;
    // Fallback DNS resolvers, "ip[:port]", asked in order once the system resolver failed.
    static inline QStringList fallbackDnsServers;
    // Extra trust anchor for https (development builds only); empty for the system store.
    static inline QString caFile;

    static void load(const Project& project);
    // The keys a release may be signed with; empty for an edition without a key.
    static QVector<QByteArray> updateKeys();
    static QString get_stylesheet_path();
};

// The selection rule: executable file name (release), PATCHER_PROJECT (development), default.
QString select_project_id(const QString& executablePath, const QString& envProject, bool development);
QString get_project_id(const QString& executablePath, bool development);
// Chooses the project for this process and loads Config; a development build also takes the
// test seams from the environment.
void load_config_for_process(const QString& executablePath, bool development);

// A release build whose file name matched no project falls to the default one: a browser's second
// download ("ClassicDvn (1).exe") would then patch another edition's folder with the default's
// files. The project whose own files are in `folder` (its launcher, its lock file or its state
// file), when that is not `chosenId`; empty when the folder shows no other project.
bool name_matches_no_project(const QString& executablePath);
QString folder_owner(const QString& folder, const QString& chosenId);

const QStringList& PUBLIC_DNS_SERVERS();
