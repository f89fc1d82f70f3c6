// The window wired to a real worker: what a player sees and gets from each action.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QWheelEvent>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "config/config.h"
#include "config/logger.h"
#include "config/projects.h"
#include "config/translations.h"
#include "patcher/net/dns.h"
#include "patcher/run/run_report.h"
#include "patcher/run/worker.h"
#include "test_support.h"
#include "window/mainWindow.h"

namespace {

// A client folder with a log, a window built by initialize(), and a patch server that is a
// closed loopback port unless the case says otherwise.
struct Client {
    explicit Client(const char* project, bool skipPatch, const QString& base = "http://127.0.0.1:9/",
                    const QByteArray& settings = {}) {
        if (!settings.isEmpty()) write_file("drovan.cfg", settings);
        Config::load(*find_project(QLatin1String(project)));
        Config::patchBaseUrl = base;
        Config::fallbackDnsServers = QStringList{"127.0.0.1:9"};
        Config::skipPatch = skipPatch;
        set_language_by_index(0);
        logger = Logger::open("patch.log", Config::projectName);
        window = std::make_unique<MainWindow>();
        window->setLogger(logger.get());
        window->initialize();
        window->show();
    }
    ~Client() {
        window.reset();
        Config::skipPatch = false;
    }
    QString log() const { return QString::fromUtf8(read_file("patch.log")); }

    ScratchDir dir;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<MainWindow> window;
};

// Answers the next message box with `button` as soon as it is shown; keeps its texts. The
// answerer lives as long as the returned handle, so a box a case expected but never saw
// cannot be answered by a leftover from that case later.
struct BoxAnswer {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool seen = false;
    QTimer timer;
};

std::shared_ptr<BoxAnswer> answer_next_box(QMessageBox::StandardButton button) {
    auto answer = std::make_shared<BoxAnswer>();
    BoxAnswer* a = answer.get();
    QObject::connect(&a->timer, &QTimer::timeout, [a, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->button(button)) return;  // not the box this answer is for
        a->title = box->windowTitle();
        a->text = box->text();
        a->icon = box->icon();
        a->seen = true;
        a->timer.stop();
        box->button(button)->click();
    });
    a->timer.start(10);
    return answer;
}

void make_script(const QString& name, const QByteArray& body) {
    write_file(name, body);
    QFile::setPermissions(name, QFile::permissions(name) | QFileDevice::ExeOwner);
}

}  // namespace

TEST(WindowActions, AbortedRunSaysWhyOffersRetryAndClosesWithoutAsking) {
    Client c("velk", false);
    EXPECT_FALSE(c.window->ButtonRetry->isVisible());
    // While the run goes on, the settings program and the repair script wait.
    EXPECT_FALSE(c.window->ButtonSettings->isEnabled());
    EXPECT_FALSE(c.window->ButtonRepair->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!c.window->patchRunning, 20000);
    EXPECT_TRUE(c.window->ButtonStart->isVisible());
    EXPECT_TRUE(c.window->patcherThread->isFinished());
    EXPECT_TRUE(c.window->ButtonSettings->isEnabled());
    EXPECT_TRUE(c.window->ButtonRepair->isEnabled());
    // The reason in the error style with the list's address on hover, where to look below it
    // as a link to the log, and the way to try again, by its word.
    EXPECT_EQ(c.window->TotalLabel->text(),
              "Impossibile raggiungere il server di aggiornamento; controlla la connessione.");
    EXPECT_EQ(c.window->TotalLabel->toolTip(), Config::patchBaseUrl + Config::patchListFile);
    EXPECT_TRUE(c.window->TotalLabel->property("error").toBool());
    QTextDocument shown;
    shown.setHtml(c.window->CurrentLabel->text());
    EXPECT_EQ(shown.toPlainText(), "Dettagli in patch.log.");
    EXPECT_TRUE(c.window->CurrentLabel->text().contains("<a href=\"patch.log\""));
    EXPECT_TRUE(c.window->ButtonRetry->isVisible());
    EXPECT_TRUE(c.window->ButtonRetry->isEnabled());
    EXPECT_EQ(c.window->ButtonRetry->text(), "Riprova");
    auto box = answer_next_box(QMessageBox::No);
    EXPECT_TRUE(c.window->close());
    QTest::qWait(100);
    EXPECT_FALSE(box->seen);
    EXPECT_TRUE(c.log().contains("\tUser exit\r\n"));
}

TEST(WindowActions, SkipPatchStartsNoRunAndStillAsksOnExit) {
    Client c("velk", true);
    EXPECT_EQ(c.window->patcherThread, nullptr);
    EXPECT_EQ(c.window->CurrentLabel->text(), "Nessuna operazione da effettuare.");
    EXPECT_EQ(c.window->TotalLabel->text(), "C'e' gia' un client di Velk in esecuzione.");
    EXPECT_TRUE(c.window->patchRunning);

    auto no = answer_next_box(QMessageBox::No);
    EXPECT_FALSE(c.window->close());
    EXPECT_TRUE(no->seen);
    EXPECT_EQ(no->title, "Velk");
    EXPECT_EQ(no->text, "La patch e' ancora in esecuzione!<br /><i>Sei sicuro di voler uscire?</i>");
    EXPECT_TRUE(c.window->isVisible());
    EXPECT_FALSE(c.log().contains("User exit"));

    auto yes = answer_next_box(QMessageBox::Yes);
    EXPECT_TRUE(c.window->close());
    EXPECT_TRUE(yes->seen);
    EXPECT_TRUE(c.log().contains("\tUser exit\r\n"));
}

TEST(WindowActions, ThirdLanguageIsStoredAndRetranslatesButtonsAndStatusLines) {
    Client c("pirune", true);
    c.window->languagePicker->setCurrentIndex(2);
    EXPECT_EQ(read_file("drovan.cfg"), "LOCALE\t2\r\n");
    // The ready text says 'Start': the play button is called so.
    EXPECT_EQ(c.window->ButtonStart->toolTip(), QString::fromUtf8("Start: Pornește jocul!"));
    EXPECT_EQ(c.window->ButtonStart->accessibleName(), "Start");
    EXPECT_EQ(c.window->ButtonSettings->toolTip(), QString::fromUtf8("Opțiuni client"));
    EXPECT_EQ(c.window->ButtonRepair->toolTip(), QString::fromUtf8("Repară clientul"));
    EXPECT_EQ(c.window->ButtonRetry->text(), QString::fromUtf8("Reîncearcă"));
    EXPECT_EQ(c.window->CurrentLabel->text(), "Inactiv.");
    EXPECT_EQ(c.window->TotalLabel->text(), QString::fromUtf8("Un client Pirune rulează deja."));
}

TEST(WindowActions, WorkerTextsAreShownAgainInTheNewLanguage) {
    Client c("pirune", true);
    PatcherCommunication& comm = *c.window->comm;
    // As the worker sends them: the text, then its key.
    const KeyedText check{"status_checking_count", {12, 40}};
    emit comm.statusCurrent(render_text(check));
    emit comm.statusCurrentKeyed(check);
    const KeyedText sentence = abort_sentence("pack/a.rpk", FailureKind::NotFound);
    emit comm.abortExplained(sentence, "http://127.0.0.1:9/pack/a.rpk.bz");
    emit comm.aborted(render_text(sentence));
    QTRY_COMPARE_WITH_TIMEOUT(c.window->TotalLabel->text(),
                              QString("pack/a.rpk could not be installed: not found on the server."), 2000);
    EXPECT_EQ(c.window->TotalLabel->toolTip(), "http://127.0.0.1:9/pack/a.rpk.bz");
    c.window->languagePicker->setCurrentIndex(5);
    EXPECT_EQ(c.window->TotalLabel->text(),
              QString::fromUtf8("pack/a.rpk nicht installiert: nicht auf dem Server gefunden."));
    EXPECT_EQ(c.window->TotalLabel->toolTip(), "http://127.0.0.1:9/pack/a.rpk.bz");
    QTextDocument shown;
    shown.setHtml(c.window->CurrentLabel->text());
    EXPECT_EQ(shown.toPlainText(), "Details siehe patch.log.");
    emit comm.statusCurrent(render_text(check));
    emit comm.statusCurrentKeyed(check);
    QTRY_COMPARE_WITH_TIMEOUT(c.window->CurrentLabel->text(), QString::fromUtf8("Prüfe Dateien… 12 von 40"),
                              2000);
    // A text that came without its key stays as it came.
    emit comm.statusCurrent("plain");
    QTRY_COMPARE_WITH_TIMEOUT(c.window->CurrentLabel->text(), QString("plain"), 2000);
    c.window->languagePicker->setCurrentIndex(0);
    EXPECT_EQ(c.window->CurrentLabel->text(), "plain");
}

// A refused release is nothing the log can help a player with: the line says what to do.
TEST(WindowActions, ARefusedReleaseSaysWhatThePlayerCanDo) {
    Client c("pirune", true);
    PatcherCommunication& comm = *c.window->comm;
    const KeyedText sentence{"msg_error_manifest", {}};
    emit comm.abortExplained(sentence, "http://127.0.0.1:9/patchlist.manifest");
    emit comm.aborted(render_text(sentence));
    QTRY_COMPARE_WITH_TIMEOUT(c.window->TotalLabel->text(),
                              QString("The update server's release is not signed for this launcher."), 2000);
    EXPECT_EQ(c.window->CurrentLabel->text(),
              QString("Try again later, or get the current launcher from the game's website."));
    c.window->languagePicker->setCurrentIndex(5);
    EXPECT_EQ(
        c.window->CurrentLabel->text(),
        QString::fromUtf8("Versuche es später oder lade den aktuellen Launcher von der Spiel-Website."));
}

TEST(WindowActions, LanguageChangeSurvivesAnUnwritableSettingsFile) {
    Client c("pirune", true);
    write_file("drovan.cfg", "LOCALE\t0\r\n");
    QFile::setPermissions("drovan.cfg", QFileDevice::ReadOwner);
    c.window->languagePicker->setCurrentIndex(5);
    EXPECT_EQ(read_file("drovan.cfg"), "LOCALE\t0\r\n");
    EXPECT_EQ(c.window->ButtonRepair->toolTip(), "Client reparieren");
    EXPECT_TRUE(c.log().contains("\tERROR\tonLanguageChange\t")) << c.log().toStdString();
    EXPECT_TRUE(c.window->isVisible());
}

TEST(WindowActions, ProgramsThatAreMissingGetTheCriticalBox) {
    struct Case {
        const char* project;
        void (MainWindow::*action)();
        const char* title;
        const char* text;
    };
    const Case cases[] = {
        {"velk", &MainWindow::openGame, "Errore", "Impossibile avviare il client."},
        {"velk", &MainWindow::openConfig, "Errore", "Impossibile aprire la configurazione."},
        {"pirune", &MainWindow::openGame, "Error", "Unable to start the client."},
        {"pirune", &MainWindow::openConfig, "Error", "Unable to open configuration."},
    };
    for (const Case& k : cases) {
        Client c(k.project, true);
        auto box = answer_next_box(QMessageBox::Ok);
        (c.window.get()->*k.action)();
        ASSERT_TRUE(box->seen) << k.text;
        EXPECT_EQ(box->icon, QMessageBox::Critical);
        EXPECT_EQ(box->title, QLatin1String(k.title));
        EXPECT_EQ(box->text, QLatin1String(k.text));
    }
}

TEST(WindowActions, StartAndSettingsRunTheClientPrograms) {
    Client c("velk", true);
    make_script("drovanclient.exe", "#!/bin/sh\necho started >> game-starts\n");
    make_script("config.exe", "#!/bin/sh\nsleep 0.5\ntouch settings-done\n");
    auto box = answer_next_box(QMessageBox::Ok);

    // A double click starts one game; Start comes back after its pause.
    // Two clicks in a row, as a double click reaches a button (press, release, press, release).
    QTest::mouseClick(c.window->ButtonStart, Qt::LeftButton);
    QTest::mouseClick(c.window->ButtonStart, Qt::LeftButton);
    EXPECT_FALSE(c.window->ButtonStart->isEnabled());
    const QString startTip = c.window->ButtonStart->toolTip();
    EXPECT_TRUE(startTip.endsWith(QString::fromUtf8("\nIl gioco si sta avviando…")))
        << startTip.toStdString();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists("game-starts"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(c.window->ButtonStart->isEnabled(), MainWindow::START_PAUSE_MS + 5000);
    EXPECT_EQ(read_file("game-starts"), "started\n");

    // The settings program is waited for without freezing the window; the buttons are off
    // meanwhile, so a click on the wrench goes nowhere instead of asking afterwards.
    QTest::mouseClick(c.window->ButtonSettings, Qt::LeftButton);
    EXPECT_FALSE(QFile::exists("settings-done"));
    // Each says why under its own tooltip.
    for (QPushButton* b : {c.window->ButtonStart, c.window->ButtonSettings, c.window->ButtonRepair}) {
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
        EXPECT_TRUE(b->toolTip().endsWith(
            QString::fromUtf8("\nNon disponibile finché le opzioni o la riparazione sono aperte")))
            << b->toolTip().toStdString();
    }
    auto repairQuestion = answer_next_box(QMessageBox::No);
    QTest::mouseClick(c.window->ButtonRepair, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(c.window->ButtonSettings->isEnabled(), 10000);
    EXPECT_TRUE(QFile::exists("settings-done"));
    EXPECT_TRUE(c.window->ButtonRepair->isEnabled());
    EXPECT_TRUE(c.window->ButtonStart->isEnabled());
    EXPECT_EQ(c.window->ButtonRepair->toolTip(), "Ripara il client");
    EXPECT_EQ(c.window->ButtonStart->toolTip(), startTip.section('\n', 0, 0));
    QTest::qWait(100);
    EXPECT_FALSE(repairQuestion->seen);
    EXPECT_FALSE(box->seen);
}

TEST(WindowActions, RetryClosesAndStartsTheLauncherWithTheSameWord) {
    struct Case {
        const char* word;
        const char* expected;
    };
    for (const Case& k : {Case{"repair", "repair\n"}, Case{"", "\n"}}) {
        Client c("velk", false);
        make_script("launcher.sh", "#!/bin/sh\necho \"$*\" > relaunched\n");
        c.window->launcherPath = QFileInfo("launcher.sh").absoluteFilePath();
        c.window->commandWord = k.word;
        QTRY_VERIFY_WITH_TIMEOUT(c.window->ButtonRetry->isVisible(), 20000);
        QTest::mouseClick(c.window->ButtonRetry, Qt::LeftButton);
        EXPECT_FALSE(c.window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists("relaunched"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(read_file("relaunched"), QByteArray(k.expected), 5000);
        EXPECT_TRUE(c.log().contains("\tUser exit\r\n"));
    }
}

TEST(WindowActions, WheelOverTheClosedPickerChangesNothing) {
    Client c("pirune", true);
    const int before = c.window->languagePicker->currentIndex();
    for (int notch : {-120, -120, 120}) {
        QWheelEvent wheel(QPointF(20, 10), c.window->languagePicker->mapToGlobal(QPoint(20, 10)), QPoint(),
                          QPoint(0, notch), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(c.window->languagePicker, &wheel);
    }
    EXPECT_EQ(c.window->languagePicker->currentIndex(), before);
    EXPECT_FALSE(QFile::exists("drovan.cfg"));
}

TEST(WindowActions, MessageBoxButtonsSpeakTheInterfaceLanguage) {
    struct Case {
        const char* project;
        int language;  // -1: the project's fixed language
        const char* yes;
    };
    // Qt ships no Romanian: those three come from the catalogue.
    for (const Case& k : {Case{"pirune", 5, "&Ja"}, Case{"pirune", 3, "&Evet"}, Case{"pirune", 4, "&Ano"},
                          Case{"pirune", 2, "&Da"}, Case{"pirune", 1, "&S\u00ec"}, Case{"pirune", 0, "&Yes"},
                          Case{"velk", -1, "&S\u00ec"}}) {
        Client c(k.project, true);
        if (k.language >= 0) c.window->languagePicker->setCurrentIndex(k.language);
        QMessageBox box(QMessageBox::Question, "t", "q", QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QString::fromUtf8(k.yes)) << k.project << k.language;
    }
}

TEST(WindowActions, CheckProgressMovesTheCurrentBar) {
    Client c("velk", true);
    emit c.window->comm->checkProgress(40);
    QTRY_COMPARE_WITH_TIMEOUT(c.window->CurrentProgress->value(), 40, 2000);
}

TEST(WindowActions, RepairAsksThenRunsTheScript) {
    Client c("velk", true);
    write_file("repairclient.bat", "touch repaired\n");
    auto no = answer_next_box(QMessageBox::No);
    c.window->onRepair();
    EXPECT_TRUE(no->seen);
    EXPECT_EQ(no->title, "Velk");
    EXPECT_TRUE(no->text.startsWith("Riparare il client serve a controllare"));
    EXPECT_FALSE(QFile::exists("repaired"));

    // While the script runs the window says what it waits for, then what it said before.
    write_file("repairclient.bat", "sleep 0.5\ntouch repaired\n");
    const QString before = c.window->CurrentLabel->text();
    auto yes = answer_next_box(QMessageBox::Yes);
    c.window->onRepair();
    EXPECT_EQ(c.window->CurrentLabel->text(), "Riparazione in corso; il launcher attende che finisca.");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists("repaired"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(c.window->ButtonRepair->isEnabled(), 10000);
    EXPECT_EQ(c.window->CurrentLabel->text(), before);
    EXPECT_TRUE(c.log().contains("\tINFO\tonRepair\tChiusura per riparazione\r\n"));

    QFile::remove("repairclient.bat");
    auto yesAgain = answer_next_box(QMessageBox::Yes);
    auto error = answer_next_box(QMessageBox::Ok);
    c.window->onRepair();
    EXPECT_TRUE(yesAgain->seen);
    QTRY_VERIFY_WITH_TIMEOUT(error->seen, 10000);
    EXPECT_EQ(error->text, "Impossibile avviare la riparazione.");
}

TEST(WindowActions, ContextMenuOfTheDefaultProject) {
    Client c("velk", true);
    c.window->openContextMenu();
    QMenu* menu = c.window->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction* a : menu->actions()) entries << a->text();
    EXPECT_EQ(entries, (QStringList{"Mostra patch.log", "Mostra la cartella del client"}));
    menu->close();
}

TEST(WindowActions, LeavingDuringARunStopsTheWorker) {
    // A patch server that accepts and then says nothing while the test lasts.
    httplib::Server server;
    std::atomic<bool> release{false};
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        res.status = 404;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    {
        Client c("velk", false, QString("http://127.0.0.1:%1/").arg(port));
        QTRY_VERIFY_WITH_TIMEOUT(c.log().contains("Download della lista patch"), 10000);
        QTest::qWait(200);
        ASSERT_TRUE(c.window->patchRunning);
        EXPECT_EQ(c.window->ButtonSettings->toolTip(),
                  "Opzioni del client\nNon disponibile durante l'aggiornamento");
        auto yes = answer_next_box(QMessageBox::Yes);
        EXPECT_TRUE(c.window->close());
        EXPECT_TRUE(yes->seen);
        ASSERT_NE(c.window->patcherThread, nullptr) << "the worker was let go instead of stopping";
        EXPECT_TRUE(c.window->patcherThread->isFinished());
        EXPECT_FALSE(c.log().contains("Patch terminata!"));
    }
    release = true;
    server.stop();
    serving.join();
}

// The window with a worker stuck where no flag is looked at (the system's resolver, here, which
// does not return for 30 s): leaving waits its bound, then ends the process before the channel
// and the logger the worker still holds are destroyed.
void leave_with_a_stuck_worker(const QString& logPath) {
    ScratchDir dir;
    dns::set_system_resolver([](const QString&, int) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return dns::Lookup{};
    });
    Config::load(*find_project("velk"));
    Config::patchBaseUrl = "http://stuck.example.test/";
    Config::fallbackDnsServers = QStringList{"127.0.0.1:9"};
    Config::skipPatch = false;
    auto logger = Logger::open(logPath, Config::projectName);
    auto window = std::make_unique<MainWindow>();
    window->setLogger(logger.get());
    window->initialize();
    window->show();
    for (int i = 0; i < 200 && !read_file(logPath).contains("Download della lista patch"); ++i)
        QTest::qWait(50);
    QTest::qWait(200);
    auto yes = answer_next_box(QMessageBox::Yes);
    window->close();
    std::exit(3);  // the window let the worker go on under a destroyed channel
}

TEST(WindowActionsDeathTest, LeavingAWorkerThatDoesNotStopEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString logPath = QDir::current().absoluteFilePath("leaving_a_stuck_worker.log");
    QFile::remove(logPath);
    EXPECT_EXIT(leave_with_a_stuck_worker(logPath), ::testing::ExitedWithCode(0), "");
    const QString log = QString::fromUtf8(read_file(logPath));
    QFile::remove(logPath);
    EXPECT_TRUE(log.contains("\tINFO\tcloseEvent\tUser exit")) << log.toStdString();
    EXPECT_TRUE(log.contains("Il thread di patch non si ferma; uscita senza attenderlo"))
        << log.toStdString();
    EXPECT_FALSE(log.contains("Patch terminata!"));
}

TEST(WindowActions, BarsShowTheLatestValuesOfAStream) {
    Client c("velk", true);
    // A burst faster than the screen: every value is taken, the bars end on the last ones.
    for (int i = 0; i <= 100; ++i) {
        c.window->setCurrentProgress(i);
        c.window->setTotalProgress(100 - i);
    }
    QTRY_COMPARE_WITH_TIMEOUT(c.window->CurrentProgress->value(), 100, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(c.window->TotalProgress->value(), 0, 2000);
    // A steady trickle of values does not hold the bars back until it stops.
    for (int i = 1; i <= 20; ++i) {
        c.window->setCurrentProgress(i);
        QTest::qWait(5);
    }
    EXPECT_GT(c.window->CurrentProgress->value(), 0);
    EXPECT_LT(c.window->CurrentProgress->value(), 100);
}

// The pause: the control reads Resume once pressed and Pause again after, in the window's
// language; each press reaches the run at once and is logged.
TEST(WindowActions, PauseTogglesAndReachesTheRun) {
    Client c("pirune", false);
    QPushButton* pause = c.window->ButtonPause;
    ASSERT_NE(pause, nullptr);
    EXPECT_TRUE(pause->isVisible());
    EXPECT_EQ(pause->text(), "Pause");
    EXPECT_FALSE(c.window->patcherThread->pauseRequested());

    pause->click();
    EXPECT_EQ(pause->text(), "Resume");
    EXPECT_TRUE(pause->isChecked());
    EXPECT_TRUE(c.window->patcherThread->pauseRequested());
    EXPECT_TRUE(c.log().contains("\tDownload in pausa\r\n"));

    c.window->languagePicker->setCurrentIndex(5);
    EXPECT_EQ(pause->text(), "Fortsetzen");
    pause->click();
    EXPECT_EQ(pause->text(), "Pause");
    EXPECT_FALSE(c.window->patcherThread->pauseRequested());
    EXPECT_TRUE(c.log().contains("\tDownload ripresi\r\n"));

    // A run that ended has nothing to pause.
    c.window->terminatePatcher();
    EXPECT_FALSE(pause->isVisible());
}

// The player's download limit: shown as stored, written beside the client's own keys, handed to
// the run at once, named anew in another language, and left alone by a wheel scrolled past it.
TEST(WindowActions, SpeedLimitIsStoredAppliedAndRetranslated) {
    // A rate the window does not offer, written by hand, is kept and shown in its place.
    Client c("pirune", false, "http://127.0.0.1:9/", "GAMMA\t1.5\r\nSPEED_LIMIT\t300\r\n");
    QComboBox* picker = c.window->speedLimitPicker;
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), "Max 300 KB/s");
    EXPECT_EQ(picker->itemText(0), "No speed limit");
    EXPECT_EQ(picker->itemData(picker->currentIndex() - 1).toLongLong(), 256);
    EXPECT_EQ(c.window->patcherThread->speedLimitNow(), 300 * 1024);

    for (int notch : {-120, 120}) {
        QWheelEvent wheel(QPointF(20, 10), picker->mapToGlobal(QPoint(20, 10)), QPoint(), QPoint(0, notch),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(picker, &wheel);
    }
    EXPECT_EQ(picker->currentText(), "Max 300 KB/s");

    picker->setCurrentIndex(picker->findData(2048));
    EXPECT_EQ(read_file("drovan.cfg"), "GAMMA\t1.5\r\nSPEED_LIMIT\t2048\r\n");
    EXPECT_EQ(c.window->patcherThread->speedLimitNow(), 2048 * 1024);
    EXPECT_TRUE(c.log().contains("\tLimite di velocita' dei download: 2048 KB/s\r\n"));

    c.window->languagePicker->setCurrentIndex(5);
    EXPECT_EQ(picker->currentText(), QString("Max. 2 MB/s"));
    EXPECT_EQ(picker->itemText(0), "Kein Tempolimit");
    EXPECT_EQ(picker->toolTip(), "Download-Tempolimit (alle Downloads zusammen)");

    picker->setCurrentIndex(0);
    EXPECT_EQ(c.window->patcherThread->speedLimitNow(), 0);
    EXPECT_TRUE(read_file("drovan.cfg").contains("SPEED_LIMIT\t0\r\n"));
}
