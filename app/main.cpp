#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <exception>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#if defined(__GNUC__)
#include <cxxabi.h>
#endif
#include <cstdlib>

#include "config/config.h"
#include "config/configManager.h"
#include "config/logger.h"
#include "config/projects.h"
#include "config/temporaries.h"
#include "config/translations.h"
#include "patcher/disk/kept_part.h"
#include "patcher/release/names.h"
#include "platform/platform.h"
#include "window/mainWindow.h"

namespace {

// Start-up lines name the entry, whichever helper writes them, so a reader filtering on it sees them all.
const char* const ENTRY = "main";

void act_on_command_word(Logger* logger, int argc, char** argv) {
    const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    if (args.empty()) return;
    const QString word = QString::fromStdString(args.front());
    logger->info(ENTRY, word);
    if (word == QLatin1String("repair")) {
        logger->info(ENTRY, QStringLiteral("Avvio la riparazione del client"));
        Config::clientRepair = true;
    } else if (word == QLatin1String("clean")) {
        logger->info(ENTRY, QStringLiteral("Pulisco alcuni file"));
        for (const QString& path : {Config::tempPatchFilePath, Config::tempPatchScriptPath})
            if (QFileInfo(path).isFile()) QFile::remove(path);
    }
}

void set_high_dpi_options() {
    if (!platform::is_modern_windows()) return;
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

int run_launcher(Logger* logger, int argc, char** argv) {
    act_on_command_word(logger, argc, argv);
    logger->debug(ENTRY, QStringLiteral("Avvio il motore grafico"));
    set_high_dpi_options();
    QApplication app(argc, argv);
    MainWindow window;
    window.setLogger(logger);
    window.initialize();
    logger->debug(ENTRY, QStringLiteral("Mostro la finestra di patch"));
    window.show();
    app.exec();
    return 0;
}

// Whether new files can be made in the client folder: every download, the settings file and the
// lock need it. The probe is named like every temporary, so a kill leaves nothing a start keeps.
bool folder_is_writable(QString* why) {
    QTemporaryFile probe(temporary_template(Config::lockFile));
    if (probe.open()) return true;
    *why = probe.errorString();
    return false;
}

// A folder the player cannot write to would fail every file of the run; it is said at once,
// in the player's language, and in the log when the log can be written.
void refuse_unwritable_folder(const QString& why) {
    const QString folder = QDir::toNativeSeparators(QDir::currentPath());
    std::unique_ptr<Logger> logger = Logger::open(Config::logFile, Config::projectName);
    if (logger) {
        LOG_INFO(logger.get(), QStringLiteral("%1 Patcher log:").arg(Config::projectName));
        LOG_INFO(logger.get(), QStringLiteral("Version: 1.%1").arg(Config::currentVersion));
        logger->error(ENTRY, QStringLiteral("Impossibile scrivere nella cartella del client: %1").arg(folder),
                      why);
    }
    ReadConfig();
    if (Config::multiLanguage) set_language_by_index(locale_index(Config::languages.size()));
    const QString text = format_text(text_of(QStringLiteral("msg_error_folder_readonly")), {folder});
    if (logger) logger->critical(ENTRY, text);
    platform::show_last_resort_box(Config::windowTitle.toStdString(), text.toStdString());
}

// A launcher that fell to the default project in another project's folder stops before it
// writes or fetches anything, and says so in the language that folder's player chose. The log
// is left alone: it is the other edition's.
bool refuse_other_projects_folder(const QString& executablePath) {
    if (LAUNCHER_DEVELOPMENT || !name_matches_no_project(executablePath)) return false;
    const QString owner = folder_owner(QDir::currentPath(), Config::projectId);
    if (owner.isEmpty()) return false;
    const Project* project = find_project(owner);
    Config::load(*project);
    ReadConfig();
    if (Config::multiLanguage) set_language_by_index(locale_index(Config::languages.size()));
    const QString text =
        format_text(text_of(QStringLiteral("msg_error_other_project")),
                    {project->name, project->executable_name, QFileInfo(executablePath).fileName()});
    platform::show_last_resort_box(Config::windowTitle.toStdString(), text.toStdString());
    return true;
}

std::string kind_of(const std::exception& e) {
#if defined(__GNUC__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    if (status == 0 && name) return name.get();
#endif
    return typeid(e).name();
}

// Kind, message and trace record, separated by single spaces.
std::string describe(const std::exception& e) {
    return kind_of(e) + " " + e.what() + " (stack trace not recorded)";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const QString executable = QString::fromStdString(platform::executable_path());
        load_config_for_process(executable, LAUNCHER_DEVELOPMENT);
        if (refuse_other_projects_folder(executable)) return 0;
        Config::skipPatch = LAUNCHER_SKIP_PATCH;
        // What a killed run left behind goes at the start, under the lock: each run holds a lock of
        // its own while it lives, taken before its sweep, and a start removes only the temporaries
        // of runs whose lock is free, whatever the clock says.
        Sweep swept;
        const bool locked = platform::take_and_release_lock(Config::lockFile.toStdString(), [&swept] {
            platform::hold_lock_while_alive(run_lock_name(Config::lockFile, own_run_id()).toStdString());
            // A part a dead run kept with its record is handed to this run, which continues it.
            swept = sweep_temporaries(
                QDir::currentPath(),
                [](const QString& runId) {
                    return !runId.isEmpty() &&
                           platform::lock_is_held(run_lock_name(Config::lockFile, runId).toStdString());
                },
                adopt_kept_part);
        });
        QString unwritable;
        if (!folder_is_writable(&unwritable)) {
            refuse_unwritable_folder(unwritable);
            return 0;
        }
        if (!locked) return 0;
        platform::clear_compat_layer(platform::absolute_path(Config::gameBinName.toStdString()));

        // Another launcher running in this folder is still writing its log: this one adds to it
        // rather than moving it aside or emptying it.
        const bool alone = swept.liveRuns.isEmpty();
        if (alone) Logger::keepPrevious(Config::logFile, Config::previousLogFile);
        std::unique_ptr<Logger> logger = Logger::open(Config::logFile, Config::projectName, !alone);
        if (!logger)
            throw std::runtime_error("cannot open " + Config::logFile.toStdString() + " for writing");
        LOG_INFO(logger.get(), QStringLiteral("%1 Patcher log:").arg(Config::projectName));
        LOG_INFO(logger.get(), QStringLiteral("Version: 1.%1").arg(Config::currentVersion));
        for (const QString& file : swept.removed)
            if (!is_run_lock_name(QFileInfo(file).fileName()))  // a lock is no file of the run's
                LOG_INFO(logger.get(),
                         QStringLiteral("Rimosso il file temporaneo di una sessione interrotta: %1")
                             .arg(escaped_for_log(file)));
        for (const QString& record : swept.kept)
            LOG_INFO(logger.get(),
                     QStringLiteral("Kept the part a stopped session received, to continue it: %1")
                         .arg(escaped_for_log(record)));
        try {
            const int status = run_launcher(logger.get(), argc, argv);
            // A run that ends normally takes its lock file with it; a killed one's is swept.
            QFile::remove(run_lock_name(Config::lockFile, own_run_id()));
            return status;
        } catch (const std::exception& e) {
            LOG_ERROR(logger.get(), QStringLiteral("Eccezione globale catturata:"),
                      QString::fromStdString(describe(e)));
            throw;
        } catch (...) {
            LOG_ERROR(logger.get(), QStringLiteral("Eccezione globale catturata:"),
                      QStringLiteral("unknown failure (stack trace not recorded)"));
            throw;
        }
    } catch (const std::exception& e) {
        platform::show_last_resort_box("Errore critico", describe(e));
    } catch (...) {
        platform::show_last_resort_box("Errore critico", "unknown failure (stack trace not recorded)");
    }
    return 0;
}
