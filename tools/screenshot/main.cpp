// Renders the main window of every project, in every language it offers, idle, checking, in
// the middle of a run (with the time left), paused, waiting for a silent server, retrying, waiting for
// a busy server, finished and aborted, to PNG files; the window runs in a scratch client folder
// with the shipped resources. File names: <project>_<language>_<state>.png, and for each
// project's first language the buttons' looks, a tooltip, the abort's tooltip, the open picker
// and an aborted window switched to German; the speed limit's open list in every language; the
// exit question in every language. Run on Xvfb with QT_SCALE_FACTOR=2 for the high-DPI look.
// Usage: window_screenshot <output folder>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolTip>
#include <QVariant>
#include <cstdio>

#include "config/config.h"
#include "config/projects.h"
#include "config/translations.h"
#include "patcher/run/run_report.h"
#include "patcher/run/worker.h"
#include "window/mainWindow.h"

namespace {

QString outDir;

void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
}

int failures = 0;

void save(const QPixmap& pixmap, const QString& name) {
    const QString path = outDir + "/" + name;
    if (!pixmap.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++failures;
    } else {
        std::printf("%s\n", qPrintable(path));
    }
}

void copyResources(const QString& client) {
    const QDir source(QStringLiteral(SOURCE_DIR "/resources"));
    QDirIterator it(source.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString to = client + "/resources/" + source.relativeFilePath(from);
        QDir().mkpath(QFileInfo(to).absolutePath());
        QFile::copy(from, to);
    }
}

// A button in its four looks (idle, hover, down, disabled), side by side, on the panel's art.
QPixmap buttonStates(MainWindow& w, QPushButton* b) {
    const QRect area = b->geometry().adjusted(-10, -10, 10, 10);
    QPixmap sheet(area.width() * 4, area.height());
    QPainter p(&sheet);
    for (int state = 0; state < 4; ++state) {
        b->setDown(state == 2);
        b->setEnabled(state != 3);
        // Offscreen has no cursor: move the platform's mouse so :hover applies as for a player.
        const QPoint over = state == 1 ? b->mapTo(&w, b->rect().center()) : QPoint(5, 5);
        QTest::mouseMove(w.windowHandle(), over);
        b->update();
        settle();
        p.drawPixmap(area.width() * state, 0, b->parentWidget()->grab(area));
    }
    QTest::mouseMove(w.windowHandle(), QPoint(5, 5));
    b->setDown(false);
    b->setEnabled(true);
    return sheet;
}

// The states a player sees, each drawn on a fresh window.
enum class State {
    Idle,
    Checking,
    Running,
    TimeLeft,
    Paused,
    Waiting,
    Retrying,
    Busy,
    Finished,
    Aborted,
    Refused,
    NoRoom
};

// As the worker sends a text: rendered, then by key.
void total(MainWindow& w, const KeyedText& text) {
    w.setTotalAction(render_text(text));
    w.setTotalKeyed(text);
}
void current(MainWindow& w, const KeyedText& text) {
    w.setCurrentAction(render_text(text));
    w.setCurrentKeyed(text);
}

// A long path, so the shortening of file names shows.
QString packName() {
    return QStringLiteral("pack/environment/highlands_terrain%1").arg(Config::packExtension);
}

void showState(MainWindow& w, State state) {
    switch (state) {
        case State::Idle:
            break;
        case State::Checking:
            w.disableButtons();
            total(w, {QStringLiteral("status_checking_files"), {}});
            // A repair reading four large packs: the check counts bytes.
            current(w, {QStringLiteral("status_checking_bytes"),
                        {QVariant::fromValue(bytes_of_total(10871635968LL, 24696061952LL))}});
            w.setCurrentProgress(44);
            break;
        case State::Running: {
            w.disableButtons();
            const SpeedText speed = speed_text(2.47 * 1024 * 1024);
            current(w, {QStringLiteral("status_downloading"), {packName(), speed.value, speed.unit}});
            w.setCurrentProgress(64);
            total(w, {QStringLiteral("status_updating"), {12, 325}});
            w.setTotalProgress(37);
            break;
        }
        case State::TimeLeft: {
            // A release of known size: the total line adds what is done of it and the time left.
            w.disableButtons();
            const SpeedText speed = speed_text(2.47 * 1024 * 1024);
            current(w, {QStringLiteral("status_downloading"), {packName(), speed.value, speed.unit}});
            w.setCurrentProgress(64);
            total(w, {QStringLiteral("status_updating"), {12, 325}});
            w.setLeftKeyed(left_line(1288490189LL, 3650722202LL, 47 * 60 + 10));
            w.setTotalProgress(35);
            break;
        }
        case State::Paused: {
            // Paused by the player in the middle of a file: the control offers to go on.
            w.disableButtons();
            current(w, {QStringLiteral("status_paused"), {}});
            w.setCurrentProgress(64);
            total(w, {QStringLiteral("status_updating"), {12, 325}});
            w.setLeftKeyed(left_line(1288490189LL, 3650722202LL, std::nullopt));
            w.setTotalProgress(35);
            w.togglePause();
            break;
        }
        case State::Busy:
            w.disableButtons();
            current(w, busy_line(2));
            w.setCurrentProgress(0);
            total(w, {QStringLiteral("status_updating"), {3, 325}});
            w.setTotalProgress(21);
            break;
        case State::Waiting:
            w.disableButtons();
            current(w, {QStringLiteral("status_waiting"), {packName()}});
            total(w, {QStringLiteral("status_updating"), {1, 325}});
            break;
        case State::Retrying:
            w.disableButtons();
            // The first failure of a run switches resolvers: five tries in all.
            current(w, retry_line(2, 2 + Config::maxNetworkRetries, packName(), FailureKind::TooSlow));
            w.setCurrentProgress(12);
            total(w, {QStringLiteral("status_updating"), {3, 325}});
            w.setTotalProgress(21);
            break;
        case State::Finished:
            w.setCurrentAction(text_of(QStringLiteral("status_complete")));
            w.setTotalAction(text_of(QStringLiteral("status_ready")));
            w.setTotalProgress(100);
            w.setCurrentProgress(100);
            w.enableButtons();
            w.terminatePatcher();
            break;
        case State::Aborted:
            // As the worker ends a run whose pack is missing on the server: its last status, then
            // the reason, the buttons back, the end.
            w.disableButtons();
            total(w, {QStringLiteral("status_updating"), {3, 325}});
            w.setTotalProgress(1);
            w.explainAbort(abort_sentence(QStringLiteral("pack/terrain%1").arg(Config::packExtension),
                                          FailureKind::NotFound),
                           QStringLiteral("http://patch.example.org/%1/pack/terrain%2")
                               .arg(Config::projectId, Config::packExtension));
            w.showAbort(QString());
            w.enableButtons();
            w.terminatePatcher();
            break;
        case State::NoRoom:
            // Signed sizes that do not fit the client's volume: said before the first byte.
            w.disableButtons();
            total(w, {QStringLiteral("status_checking_files"), {}});
            w.explainAbort(room_sentence(3650722202LL + 64LL * 1024 * 1024, 2254857830LL),
                           QStringLiteral("C:\\Games\\%1").arg(Config::projectName));
            w.showAbort(QString());
            w.enableButtons();
            w.terminatePatcher();
            break;
        case State::Refused:
            // A keyed edition served a release its keys did not sign (a retired key's, say).
            w.disableButtons();
            total(w, {QStringLiteral("status_checking_updates"), {}});
            w.explainAbort(
                {QStringLiteral("msg_error_manifest"), {}},
                QStringLiteral("http://patch.example.org/%1/patchlist.manifest").arg(Config::projectId));
            w.showAbort(QString());
            w.enableButtons();
            w.terminatePatcher();
            break;
    }
}

const std::pair<State, const char*> STATES[] = {
    {State::Idle, "idle"},         {State::Checking, "checking"}, {State::Running, "running"},
    {State::TimeLeft, "timeleft"}, {State::Paused, "paused"},     {State::Waiting, "waiting"},
    {State::Retrying, "retrying"}, {State::Busy, "busy"},         {State::Finished, "finished"},
    {State::Aborted, "aborted"},   {State::Refused, "refused"},   {State::NoRoom, "noroom"}};

// The exit question, styled by the window, with Qt's buttons in the window's language.
// The window with a picker's list open. The list is a window of its own: its picture is laid
// over the main window's.
void saveWithListOpen(MainWindow& w, QComboBox* picker, const QString& name) {
    picker->showPopup();
    settle();
    QWidget* popup = picker->view()->window();
    QPixmap shot = w.grab();
    QPainter p(&shot);
    p.drawPixmap(popup->geometry().topLeft() - w.geometry().topLeft(), popup->grab());
    p.end();
    save(shot, name);
    picker->hidePopup();
}

void renderQuestion(MainWindow& w, const QString& prefix) {
    QMessageBox box(QMessageBox::Question, Config::projectName, text_of(QStringLiteral("msg_exit_text")),
                    QMessageBox::Yes | QMessageBox::No, &w);
    box.setDefaultButton(QMessageBox::No);
    box.show();
    settle();
    save(box.grab(), prefix + "_question.png");
    box.hide();
}

// The buttons' looks, a tooltip and the open picker, once per project.
void renderDetails(MainWindow& w, const QString& prefix) {
    showState(w, State::Running);
    settle();
    save(buttonStates(w, w.ButtonStart), prefix + "_start_states.png");
    save(buttonStates(w, w.ButtonSettings), prefix + "_settings_states.png");
    save(buttonStates(w, w.ButtonRepair), prefix + "_repair_states.png");
    save(buttonStates(w, w.VersionLabel), prefix + "_version_states.png");
    w.ButtonRetry->show();
    save(buttonStates(w, w.ButtonRetry), prefix + "_retry_states.png");
    w.ButtonRetry->hide();

    // The bars at their ends, where a rounded chunk is most likely to break up.
    w.setCurrentProgress(1);
    w.setTotalProgress(100);
    w.setTotalAction(text_of(QStringLiteral("status_complete")));
    settle();
    save(w.uiBG->grab(QRect(0, 0, MainWindow::UIBG_WIDTH, 170)), prefix + "_bars_ends.png");

    // A tooltip takes the window's style sheet too.
    QToolTip::showText(w.ButtonStart->mapToGlobal(QPoint(20, 20)), w.ButtonStart->toolTip(), w.ButtonStart);
    settle();
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) save(top->grab(), prefix + "_tooltip.png");
    QToolTip::hideText();

    // After a completed run the version label tells what it left installed: a keyed edition's
    // signed release, another's list version.
    showState(w, State::Finished);
    const std::pair<KeyedText, const char*> installed[] = {
        {installed_release_text(31, 30, QDate(2026, 12, 18)), "_installed_release_tooltip.png"},
        {installed_release_text(std::nullopt, 30, {}), "_installed_version_tooltip.png"}};
    for (const auto& [text, file] : installed) {
        w.setInstalledRelease(text);
        settle();
        QToolTip::showText(w.VersionLabel->mapToGlobal(QPoint(10, 10)), w.VersionLabel->toolTip(),
                           w.VersionLabel);
        settle();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible()) save(top->grab(), prefix + file);
        QToolTip::hideText();
        settle();
    }

    if (w.languagePicker) saveWithListOpen(w, w.languagePicker, prefix + "_picker.png");
}

// The speed limit set to 2 MB/s during a run, its list open over the window.
void renderSpeedLimit(MainWindow& w, const QString& prefix) {
    showState(w, State::Running);
    w.speedLimitPicker->setCurrentIndex(w.speedLimitPicker->findData(2048));
    // What a run held to 2 MB/s shows.
    const SpeedText speed = speed_text(1.98 * 1024 * 1024);
    current(w, {QStringLiteral("status_downloading"), {packName(), speed.value, speed.unit}});
    saveWithListOpen(w, w.speedLimitPicker, prefix + "_speed_limit.png");
    // The choice is kept in the settings file: the windows drawn after this one have no limit.
    w.speedLimitPicker->setCurrentIndex(w.speedLimitPicker->findData(0));
}

void closeWindow(MainWindow& w) {
    // No worker runs here; a window still counting as patching would ask before closing.
    w.patchRunning = false;
    w.close();
    settle();
}

// The address behind an abort's reason, and the reason shown again after a language switch.
void renderAbortDetails(const QString& prefix) {
    MainWindow w;
    w.createInterface();
    w.show();
    showState(w, State::Aborted);
    settle();
    QToolTip::showText(w.TotalLabel->mapToGlobal(QPoint(40, 10)), w.TotalLabel->toolTip(), w.TotalLabel);
    settle();
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) save(top->grab(), prefix + "_abort_tooltip.png");
    QToolTip::hideText();
    if (w.languagePicker) {
        w.languagePicker->setCurrentIndex(5);
        settle();
        save(w.grab(), prefix + "_aborted_then_de.png");
    }
    closeWindow(w);
}

void render(const char* project) {
    Config::load(*find_project(QLatin1String(project)));
    const int languages = Config::multiLanguage ? LANG_CODES().size() : 1;
    for (int language = 0; language < languages; ++language) {
        // The window takes its language from the settings file, as it does for a player.
        QFile cfg(QStringLiteral("drovan.cfg"));
        if (cfg.open(QIODevice::WriteOnly))
            cfg.write(QStringLiteral("LOCALE\t%1\r\n").arg(language).toUtf8());
        cfg.close();
        const QString prefix = QStringLiteral("%1_%2").arg(
            QLatin1String(project), Config::multiLanguage ? LANG_CODES()[language] : QStringLiteral("it"));
        for (const auto& [state, name] : STATES) {
            MainWindow w;
            w.createInterface();
            w.show();
            showState(w, state);
            settle();
            save(w.grab(), QStringLiteral("%1_%2.png").arg(prefix, QLatin1String(name)));
            if (state == State::Idle) renderQuestion(w, prefix);
            closeWindow(w);
        }
        {
            MainWindow w;
            w.createInterface();
            w.show();
            renderSpeedLimit(w, prefix);
            closeWindow(w);
        }
        if (language == 0) {
            MainWindow w;
            w.createInterface();
            w.show();
            renderDetails(w, prefix);
            closeWindow(w);
            renderAbortDetails(prefix);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the launcher does on modern Windows; matters when run with QT_SCALE_FACTOR=2.
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    outDir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(outDir);

    QTemporaryDir client;
    copyResources(client.path());
    QDir::setCurrent(client.path());
    for (const Project& project : PROJECTS()) render(qPrintable(project.id));
    return failures == 0 ? 0 : 1;
}
