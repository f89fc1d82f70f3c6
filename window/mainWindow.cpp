#include "window/mainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "config/config.h"
#include "config/configManager.h"
#include "config/logger.h"
#include "config/speed_limit.h"
#include "config/translations.h"
#include "patcher/run/run_report.h"
#include "patcher/run/worker.h"
#include "platform/platform.h"
#include "window/statusText.h"
#include "window/windowScale.h"

int locale_index(int languageCount) {
    const Number value = Get(QStringLiteral("LOCALE"), Number(0));
    // A decimal LOCALE (2.0) counts by its whole part; doubles are range-checked before any
    // conversion so a huge or NaN value cannot overflow.
    const double whole = value.isInteger() ? double(value.toInt()) : std::trunc(value.toDouble());
    if (std::isnan(whole) || whole >= languageCount) return 0;
    if (whole < 0) return -1;
    return int(whole);
}

MainWindow::MainWindow() {
    progressFrame.setSingleShot(true);
    progressFrame.setInterval(PROGRESS_FRAME_MS);
    connect(&progressFrame, &QTimer::timeout, this, &MainWindow::applyProgress);
    setWindowTitle(Config::windowTitle);
    setWindowIcon(QIcon(Config::iconPath));
    ReadConfig();
    if (Config::multiLanguage) set_language_by_index(locale_index(Config::languages.size()));
    useQtTranslations();
    launcherPath = QCoreApplication::applicationFilePath();
    commandWord = QCoreApplication::arguments().value(1);
    // The tooltips of Retry and the buttons show before the player has clicked into the window.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // A high-DPI scale can make the window larger than the screen (at 200 % on a 1280 x 800
    // screen its title bar and the version label would be off it): then it is drawn smaller.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        uiScale = window_scale(QSize(WINDOW_WIDTH, WINDOW_HEIGHT), screen->availableGeometry().size(),
                               screen->devicePixelRatio());
    // Centring happens only here, before createInterface fixes the size: take the final size
    // now, or the default 640 x 480 would be centred and the real window would sit off-centre.
    resize(scaled(WINDOW_WIDTH), scaled(WINDOW_HEIGHT));
    centerWindow();
}

MainWindow::~MainWindow() {
    stopWorker();
}

void MainWindow::setLogger(Logger* newLogger) {
    logger = newLogger;
    LOG_DEBUG(logger, QStringLiteral("Logger -> Window"));
}

void MainWindow::initialize() {
    // The worker's signals arrive queued, once the window is built and shown: it starts first,
    // so its connection to the server is made while the widgets are.
    LOG_DEBUG(logger, QStringLiteral("Avvio il thread di patch"));
    comm = new PatcherCommunication;
    comm->setParent(this);
    connect(comm, &PatcherCommunication::enableButtons, this, &MainWindow::enableButtons);
    connect(comm, &PatcherCommunication::disableButtons, this, &MainWindow::disableButtons);
    connect(comm, &PatcherCommunication::progressTotal, this, &MainWindow::setTotalProgress);
    connect(comm, &PatcherCommunication::progressCurrent, this, &MainWindow::setCurrentProgress);
    connect(comm, &PatcherCommunication::statusTotal, this, &MainWindow::setTotalAction);
    connect(comm, &PatcherCommunication::statusCurrent, this, &MainWindow::setCurrentAction);
    connect(comm, &PatcherCommunication::finished, this, &MainWindow::terminatePatcher);
    connect(comm, &PatcherCommunication::checkProgress, this, &MainWindow::setCurrentProgress);
    connect(comm, &PatcherCommunication::aborted, this, &MainWindow::showAbort);
    connect(comm, &PatcherCommunication::statusTotalKeyed, this, &MainWindow::setTotalKeyed);
    connect(comm, &PatcherCommunication::statusCurrentKeyed, this, &MainWindow::setCurrentKeyed);
    connect(comm, &PatcherCommunication::abortExplained, this, &MainWindow::explainAbort);
    connect(comm, &PatcherCommunication::statusLeft, this, &MainWindow::setLeftKeyed);
    connect(comm, &PatcherCommunication::releaseInstalled, this, &MainWindow::setInstalledRelease);
    if (!Config::skipPatch) {
        patcherThread = new Patcher(comm, this);
        patcherThread->setLogger(logger);
        patcherThread->setSpeedLimit(stored_speed_limit() * 1024);
        patcherThread->start();
    }
    createInterface();
    if (!Config::skipPatch) {
        updateButtons();
    } else {
        ButtonPause->hide();
        showKeyed(CurrentLabel, currentLine, {QStringLiteral("status_idle"), {}});
        showKeyed(TotalLabel, totalLine, {QStringLiteral("status_already_running"), {Config::projectName}});
    }
}

void MainWindow::createInterface() {
    LOG_DEBUG(logger, QStringLiteral("L'interfaccia viene creata"));
    setObjectName(QStringLiteral("MainWindow"));
    setFixedSize(scaled(WINDOW_WIDTH), scaled(WINDOW_HEIGHT));

    // Positions and sizes are the design's; drawn at uiScale.
    auto named = [this](QWidget* w, const char* name, int x, int y, int width, int height) {
        if (name) w->setObjectName(QLatin1String(name));
        w->setGeometry(scaled(QRect(x, y, width, height)));
    };

    linePatternTop = new QLabel(this);
    named(linePatternTop, "LinePatternTop", 0, 0, WINDOW_WIDTH, 46);
    // Reaches 6 pixels past the bottom edge, as the strip art expects.
    linePatternBottom = new QLabel(this);
    named(linePatternBottom, "LinePatternBottom", 0, WINDOW_HEIGHT - 40, WINDOW_WIDTH, 46);

    ButtonLogo = new QPushButton(this);
    named(ButtonLogo, "ButtonLogo", (WINDOW_WIDTH - 220) / 2, 65, 220, 170);

    uiBG = new QLabel(this);
    named(uiBG, "UiBG", WINDOW_WIDTH / 2 - UIBG_WIDTH / 2, 250, UIBG_WIDTH, UIBG_HEIGHT);

    ButtonStart = new QPushButton(uiBG);
    if (Config::projectId == QLatin1String("pirune"))
        named(ButtonStart, "ButtonStart", UIBG_WIDTH / 2 - 150, 180, 300, 68);
    else
        named(ButtonStart, "ButtonStart", UIBG_WIDTH / 2 - 100, 180, 204, 59);
    if (Config::multiLanguage) ButtonStart->setToolTip(text_of(QStringLiteral("tooltip_start")));
    if (Config::projectId != QLatin1String("pirune"))
        ButtonStart->setToolTip(QStringLiteral("Avvia il gioco"));
    // The button shows only the play sign; the ready text calls it by name.
    const QString startName = text_of(QStringLiteral("button_start"));
    ButtonStart->setAccessibleName(startName);
    ButtonStart->setToolTip(start_tooltip(startName, ButtonStart->toolTip()));
    startTip = ButtonStart->toolTip();
    connect(ButtonStart, &QPushButton::clicked, this, &MainWindow::openGame);

    const int barX = UIBG_WIDTH / 2 - 300;
    CurrentProgress = new QProgressBar(uiBG);
    named(CurrentProgress, nullptr, barX, 40, 600, 40);
    CurrentProgress->setValue(0);
    CurrentProgress->setAlignment(Qt::AlignCenter);

    // The status lines span the bars, so long texts in long languages keep their ends.
    CurrentLabel = new QLabel(uiBG);
    named(CurrentLabel, "CurrentLabel", barX, 20, 600, 20);
    // "patch.log" in the line of a run that stopped opens the log.
    connect(CurrentLabel, &QLabel::linkActivated, this, &MainWindow::showPatchLog);

    TotalProgress = new QProgressBar(uiBG);
    named(TotalProgress, nullptr, barX, 117, 600, 40);
    TotalProgress->setValue(0);
    TotalProgress->setAlignment(Qt::AlignCenter);

    TotalLabel = new QLabel(uiBG);
    named(TotalLabel, "TotalLabel", barX, 97, 600, 20);

    ButtonSettings = new QPushButton(uiBG);
    named(ButtonSettings, "ButtonSettings", UIBG_WIDTH - 45, UIBG_HEIGHT - 40, 32, 32);
    ButtonSettings->setToolTip(text_of(QStringLiteral("tooltip_settings")));
    connect(ButtonSettings, &QPushButton::clicked, this, &MainWindow::openConfig);

    ButtonRepair = new QPushButton(uiBG);
    named(ButtonRepair, "ButtonRepair", UIBG_WIDTH - 45 - 40, UIBG_HEIGHT - 40, 32, 32);
    ButtonRepair->setToolTip(text_of(QStringLiteral("tooltip_repair")));
    connect(ButtonRepair, &QPushButton::clicked, this, &MainWindow::onRepair);

    if (Config::multiLanguage) {
        languagePicker = new QComboBox(uiBG);
        named(languagePicker, "LanguagePicker", 15, UIBG_HEIGHT - 32 - 10, 130, 32);
        languagePicker->setEditable(false);
        // The styled delegate lets the style sheet size and colour the popup's rows.
        languagePicker->setItemDelegate(new QStyledItemDelegate(languagePicker));
        for (int i = 0; i < Config::languages.size(); ++i) {
            QIcon flag(Config::languageIcons.value(i));
            // Without its own selected image a flag is drawn tinted on the highlighted row.
            flag.addFile(Config::languageIcons.value(i), QSize(), QIcon::Selected);
            languagePicker->addItem(flag, Config::languages[i]);
        }
        languagePicker->setCurrentIndex(locale_index(Config::languages.size()));
        // Connected only now, so that setting the current entry triggers no change.
        connect(languagePicker, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &MainWindow::onLanguageChange);
        // A wheel turned over the closed picker would switch languages (and rewrite the
        // settings file) notch by notch while the player only scrolls past it.
        languagePicker->installEventFilter(this);
    }

    VersionLabel = new QPushButton(
        QStringLiteral("%1 Patcher v1.%2").arg(Config::projectName).arg(Config::currentVersion), this);
    named(VersionLabel, "VersionLabel", WINDOW_WIDTH - 140, 3, 140, 40);
    connect(VersionLabel, &QPushButton::clicked, this, &MainWindow::openContextMenu);
    createSpeedLimitPicker();
    createPauseButton();

    // Labelled, between Start and the small buttons, where the eye goes once a run has stopped.
    ButtonRetry = new QPushButton(text_of(QStringLiteral("button_retry")), uiBG);
    named(ButtonRetry, "ButtonRetry", UIBG_WIDTH - 45 - 40 - 110, UIBG_HEIGHT - 40, 105, 32);
    ButtonRetry->setToolTip(text_of(QStringLiteral("tooltip_retry")));
    ButtonRetry->hide();
    connect(ButtonRetry, &QPushButton::clicked, this, &MainWindow::retry);

    applyStyle();
    showKeyed(CurrentLabel, currentLine, {QStringLiteral("status_current"), {}});
    showKeyed(TotalLabel, totalLine, {QStringLiteral("status_global"), {}});
    fitVersionLabel();
    fitRetryText();
}

int MainWindow::scaled(int length) const {
    return uiScale == 1.0 ? length : static_cast<int>(std::lround(length * uiScale));
}

QRect MainWindow::scaled(const QRect& design) const {
    // Edges rather than sizes, so neighbours that touch in the design still touch.
    const QPoint topLeft(scaled(design.left()), scaled(design.top()));
    const QPoint end(scaled(design.left() + design.width()), scaled(design.top() + design.height()));
    return QRect(topLeft, QSize(end.x() - topLeft.x(), end.y() - topLeft.y()));
}

void MainWindow::showLine(QLabel* label, StatusLine& line, const StatusLine& value) {
    line = value;
    if (line.rich) {
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        label->setText(line.text);
        label->setToolTip(QString());
        return;
    }
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    if (label == TotalLabel && !leftText.isEmpty())
        showStatus(label, QStringLiteral("%1 · %2").arg(line.text, render_text(leftText)));
    else
        showStatus(label, line.text);
}

void MainWindow::showKeyed(QLabel* label, StatusLine& line, const KeyedText& text, bool rich) {
    showLine(label, line, {render_text(text), text, rich});
}

bool MainWindow::runInProgress() const {
    return patcherThread && patchRunning;
}

void MainWindow::showStatus(QLabel* label, const QString& text) {
    // Measured with the font the style sheet gives the label.
    label->ensurePolished();
    const QString shown = fit_status_text(text, label->fontMetrics(), label->contentsRect().width());
    label->setText(shown);
    label->setToolTip(shown == text ? QString() : text);
}

void MainWindow::fitVersionLabel() {
    // Fonts differ between machines: the button grows leftwards from the window's right edge.
    VersionLabel->ensurePolished();
    const int width = std::max(scaled(140), VersionLabel->sizeHint().width());
    VersionLabel->setGeometry(scaled(WINDOW_WIDTH) - width, scaled(3), width, scaled(40));
    if (speedLimitPicker)
        speedLimitPicker->setGeometry(VersionLabel->x() - scaled(SPEED_PICKER_GAP + SPEED_PICKER_WIDTH),
                                      scaled(8), scaled(SPEED_PICKER_WIDTH), scaled(30));
    if (ButtonPause && speedLimitPicker)
        ButtonPause->setGeometry(speedLimitPicker->x() - scaled(SPEED_PICKER_GAP + PAUSE_BUTTON_WIDTH),
                                 scaled(8), scaled(PAUSE_BUTTON_WIDTH), scaled(30));
}

void MainWindow::createPauseButton() {
    ButtonPause = new QPushButton(this);
    ButtonPause->setObjectName(QStringLiteral("ButtonPause"));
    ButtonPause->setCheckable(true);
    connect(ButtonPause, &QPushButton::clicked, this, &MainWindow::togglePause);
    showPauseText();
}

void MainWindow::showPauseText() {
    ButtonPause->setChecked(runPaused);
    ButtonPause->setText(text_of(QLatin1String(runPaused ? "button_resume" : "button_pause")));
    ButtonPause->setToolTip(text_of(QStringLiteral("tooltip_pause")));
}

void MainWindow::togglePause() {
    runPaused = !runPaused;
    showPauseText();
    LOG_INFO(logger, runPaused ? QStringLiteral("Download in pausa") : QStringLiteral("Download ripresi"));
    if (patcherThread) patcherThread->setPaused(runPaused);
}

void MainWindow::createSpeedLimitPicker() {
    speedLimitPicker = new QComboBox(this);
    speedLimitPicker->setObjectName(QStringLiteral("SpeedLimitPicker"));
    speedLimitPicker->setEditable(false);
    speedLimitPicker->setItemDelegate(new QStyledItemDelegate(speedLimitPicker));
    const qint64 stored = stored_speed_limit();
    for (qint64 rate : speed_limit_entries(stored)) speedLimitPicker->addItem(speed_limit_text(rate), rate);
    speedLimitPicker->setCurrentIndex(speedLimitPicker->findData(stored));
    speedLimitPicker->setToolTip(text_of(QStringLiteral("tooltip_speed_limit")));
    // Connected only now, so that showing the stored limit writes nothing.
    connect(speedLimitPicker, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::onSpeedLimitChange);
    // As with the language picker: scrolling past it must not change the limit.
    speedLimitPicker->installEventFilter(this);
}

void MainWindow::fitRetryText() {
    // Fonts differ between machines and the plate cannot grow: a word wider than it is drawn
    // smaller until it fits (the style sheet keeps it bold).
    QFont font = this->font();
    const double smallest = font.pointSizeF() * 0.7;
    for (;;) {
        ButtonRetry->setFont(font);
        ButtonRetry->ensurePolished();
        QStyleOptionButton option;
        option.initFrom(ButtonRetry);
        option.text = ButtonRetry->text();
        const int room =
            ButtonRetry->style()->subElementRect(QStyle::SE_PushButtonContents, &option, ButtonRetry).width();
        if (ButtonRetry->fontMetrics().horizontalAdvance(option.text) <= room ||
            font.pointSizeF() <= smallest)
            return;
        font.setPointSizeF(font.pointSizeF() * 0.95);
    }
}

void MainWindow::applyStyle() {
    QFont font(QStringLiteral("Tahoma"), 9);
    font.setStyleStrategy(QFont::NoAntialias);
    QApplication::setFont(font);
    // A window drawn smaller has smaller letters; message boxes keep the application's.
    if (uiScale != 1.0) {
        QFont own = font;
        own.setPointSizeF(font.pointSizeF() * uiScale);
        setFont(own);
        // Tooltips are windows of their own and would keep the larger letters.
        QToolTip::setFont(own);
    }

    const QString path = Config::get_stylesheet_path();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        LOG_ERROR(logger, QStringLiteral("Impossibile initializzare la grafica"),
                  QStringLiteral("%1: %2").arg(path, file.errorString()));
        return;
    }
    setStyleSheet(scaled_style_sheet(QString::fromUtf8(file.readAll()), uiScale));
}

void MainWindow::centerWindow() {
    QRect frame = frameGeometry();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    offset = event->pos();
}

void MainWindow::mouseReleaseEvent(QMouseEvent*) {
    offset.reset();
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!offset) return;
    // move() places the frame; shift by the frame's margin so the grabbed point stays under
    // the cursor instead of jumping by the title bar's height.
    const QPoint frameMargin = pos() - geometry().topLeft();
    move(event->globalPos() - *offset + frameMargin);
}

// A progress bar repaints at once on every new value; on a fast link the worker's values
// arrive faster than that, so the bars take the latest values once per frame instead and the
// queue of the worker's signals never backs up behind the painting.
void MainWindow::setCurrentProgress(int value) {
    pendingCurrent = value;
    if (!progressFrame.isActive()) progressFrame.start();
}

void MainWindow::setTotalProgress(int value) {
    pendingTotal = value;
    if (!progressFrame.isActive()) progressFrame.start();
}

void MainWindow::applyProgress() {
    if (pendingCurrent) CurrentProgress->setValue(*std::exchange(pendingCurrent, std::nullopt));
    if (pendingTotal) TotalProgress->setValue(*std::exchange(pendingTotal, std::nullopt));
}
void MainWindow::setCurrentAction(const QString& text) {
    showLine(CurrentLabel, currentLine, {text, {}, false});
}
void MainWindow::setTotalAction(const QString& text) {
    showLine(TotalLabel, totalLine, {text, {}, false});
}
// The keyed twin follows its text at once; shown again from the key, it is the same text.
void MainWindow::setCurrentKeyed(const KeyedText& text) {
    showKeyed(CurrentLabel, currentLine, text);
}
void MainWindow::setTotalKeyed(const KeyedText& text) {
    showKeyed(TotalLabel, totalLine, text);
}
void MainWindow::enableButtons() {
    ButtonStart->show();
}
void MainWindow::disableButtons() {
    ButtonStart->hide();
}

void MainWindow::terminatePatcher() {
    patchRunning = false;
    ButtonPause->hide();
    // The worker returns right after emitting finished, so this wait is short.
    if (patcherThread) patcherThread->waitForEnd();
    updateButtons();
}

void MainWindow::setInstalledRelease(const KeyedText& text) {
    installedRelease = text;
    VersionLabel->setToolTip(render_text(text));
}

void MainWindow::setLeftKeyed(const KeyedText& text) {
    leftText = text;
    const StatusLine line = totalLine;
    showLine(TotalLabel, totalLine, line);
}

void MainWindow::explainAbort(const KeyedText& sentence, const QString& detail) {
    abortWords = std::make_pair(sentence, detail);
}

void MainWindow::showAbort(const QString& reason) {
    leftText = {};
    // A dynamic property, so a style sheet decides how an error looks.
    TotalLabel->setProperty("error", true);
    TotalLabel->style()->unpolish(TotalLabel);
    TotalLabel->style()->polish(TotalLabel);
    if (abortWords) {
        showKeyed(TotalLabel, totalLine, abortWords->first);
        if (!abortWords->second.isEmpty()) TotalLabel->setToolTip(abortWords->second);
    } else {
        showLine(TotalLabel, totalLine, {reason, {}, false});
    }
    // Where the player can do nothing about the cause but wait or replace the launcher, that
    // is what the line says; otherwise it points at the log.
    if (abortWords && abortWords->first.key == QLatin1String("msg_error_manifest")) {
        showKeyed(CurrentLabel, currentLine, {QStringLiteral("advice_new_launcher"), {}});
    } else {
        const QString link = QStringLiteral("<a href=\"%1\" style=\"color: #8fdcff;\">%1</a>")
                                 .arg(Config::logFile.toHtmlEscaped());
        showKeyed(CurrentLabel, currentLine, {QStringLiteral("status_see_log"), {link}}, true);
    }
    ButtonRetry->show();
    updateButtons();
}

void MainWindow::retry() {
    LOG_INFO(logger, QStringLiteral("Nuovo tentativo: il launcher viene riavviato"));
    // A run is never repeated inside one process: this one closes, a new one starts.
    relaunchOnExit = true;
    if (!close()) relaunchOnExit = false;
}

void MainWindow::updateButtons() {
    ButtonStart->setEnabled(!clientProgramRunning && !startPaused);
    // During a run the settings program would read files being replaced, and the repair
    // script may not have arrived yet.
    ButtonSettings->setEnabled(!clientProgramRunning && !runInProgress());
    ButtonRepair->setEnabled(!clientProgramRunning && !runInProgress());
    ButtonRetry->setEnabled(!clientProgramRunning);
    // A disabled button says why under its own tooltip, so a player does not click on in vain.
    const auto tip = [](const QString& own, const char* reasonKey) {
        return reasonKey ? own + QLatin1Char('\n') + text_of(QLatin1String(reasonKey)) : own;
    };
    const char* program = clientProgramRunning ? "tooltip_busy_program" : nullptr;
    const char* busy = program ? program : runInProgress() ? "tooltip_busy_run" : nullptr;
    ButtonStart->setToolTip(tip(startTip, program       ? program
                                          : startPaused ? "tooltip_game_starting"
                                                        : nullptr));
    ButtonSettings->setToolTip(tip(text_of(QStringLiteral("tooltip_settings")), busy));
    ButtonRepair->setToolTip(tip(text_of(QStringLiteral("tooltip_repair")), busy));
    ButtonRetry->setToolTip(tip(text_of(QStringLiteral("tooltip_retry")), program));
}

void MainWindow::useQtTranslations() {
    // Single-language builds speak Italian.
    qtTranslations.use(Config::multiLanguage ? LANG_CODES().value(current_language_index())
                                             : QStringLiteral("it"));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == languagePicker || watched == speedLimitPicker) && event->type() == QEvent::Wheel)
        return true;
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showCritical(const QString& textKey) {
    QMessageBox::critical(this, text_of(QStringLiteral("msg_error")), text_of(textKey));
}

bool MainWindow::askYesNo(const QString& textKey) {
    return QMessageBox::question(this, Config::projectName, text_of(textKey),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void MainWindow::openGame() {
    // A file that exists but cannot be started gets the same box as a missing one.
    const bool started =
        QFileInfo(Config::gameBinName).isFile() &&
        platform::start_detached(Config::gameBinName.toStdString(), platform::current_directory());
    if (!started) {
        showCritical(QStringLiteral("msg_error_client"));
        return;
    }
    // The second click of a double click finds Start disabled; the look shows the click was taken.
    startPaused = true;
    updateButtons();
    QTimer::singleShot(START_PAUSE_MS, this, [this] {
        startPaused = false;
        updateButtons();
    });
}

void MainWindow::openConfig() {
    if (!QFileInfo(Config::configBinName).isFile()) {
        showCritical(QStringLiteral("msg_error_config"));
        return;
    }
    runClientProgram(Config::configBinName, QStringLiteral("msg_error_config"));
}

void MainWindow::onRepair() {
    if (!askYesNo(QStringLiteral("msg_repair_text"))) return;
    LOG_INFO(logger, QStringLiteral("Chiusura per riparazione"));
    // The window stays: it says what it waits for, and says again what it said before.
    lineBeforeRepair = currentLine;
    showKeyed(CurrentLabel, currentLine, {QStringLiteral("status_repairing"), {}});
    runClientProgram(QString::fromLatin1(REPAIR_SCRIPT), QStringLiteral("msg_error_repair"));
}

void MainWindow::runClientProgram(const QString& program, const QString& failureKey) {
    // Waiting here would freeze the window (Windows calls it not responding after seconds) and
    // replay every click made meanwhile; instead a helper thread waits and the buttons stay
    // disabled, so those clicks go nowhere.
    clientProgramRunning = true;
    updateButtons();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    QThread* waiter =
        QThread::create([ran, path = program.toStdString(), dir = platform::current_directory()] {
            ran->store(platform::run_and_wait(path, dir));
        });
    connect(waiter, &QThread::finished, this, [this, ran, failureKey] {
        clientProgramRunning = false;
        updateButtons();
        if (lineBeforeRepair)
            showLine(CurrentLabel, currentLine, *std::exchange(lineBeforeRepair, std::nullopt));
        if (!ran->load()) showCritical(failureKey);
    });
    // Leaving while the program runs lets the thread go with the process, unwaited.
    connect(waiter, &QThread::finished, waiter, &QObject::deleteLater);
    waiter->start();
}

void MainWindow::onLanguageChange(int value) {
    if (!Config::multiLanguage) return;
    if (value >= Config::languages.size()) value = 0;
    // The choice is already in memory when the file cannot be written; the window goes on.
    if (!Set(QStringLiteral("LOCALE"), Number(value)))
        LOG_ERROR(logger, QStringLiteral("Impossibile salvare %1").arg(QString::fromLatin1(CONFIG_PATH)),
                  QStringLiteral("LOCALE %1 non scritto").arg(value));
    set_language_by_index(value);
    useQtTranslations();
    updateUILanguage();
}

void MainWindow::onSpeedLimitChange(int index) {
    const qint64 rate = speedLimitPicker->itemData(index).toLongLong();
    if (!Set(QString::fromLatin1(SPEED_LIMIT_KEY), Number(rate)))
        LOG_ERROR(logger, QStringLiteral("Impossibile salvare %1").arg(QString::fromLatin1(CONFIG_PATH)),
                  QStringLiteral("%1 %2 non scritto").arg(QString::fromLatin1(SPEED_LIMIT_KEY)).arg(rate));
    LOG_INFO(logger, rate > 0 ? QStringLiteral("Limite di velocita' dei download: %1 KB/s").arg(rate)
                              : QStringLiteral("Nessun limite di velocita' dei download"));
    if (patcherThread) patcherThread->setSpeedLimit(rate * 1024);
}

void MainWindow::updateUILanguage() {
    if (!Config::multiLanguage) return;
    for (int i = 0; i < speedLimitPicker->count(); ++i)
        speedLimitPicker->setItemText(i, speed_limit_text(speedLimitPicker->itemData(i).toLongLong()));
    speedLimitPicker->setToolTip(text_of(QStringLiteral("tooltip_speed_limit")));
    showPauseText();
    const QString startName = text_of(QStringLiteral("button_start"));
    ButtonStart->setAccessibleName(startName);
    startTip = start_tooltip(startName, text_of(QStringLiteral("tooltip_start")));
    ButtonRetry->setText(text_of(QStringLiteral("button_retry")));
    fitRetryText();
    if (!installedRelease.isEmpty()) VersionLabel->setToolTip(render_text(installedRelease));
    // The status lines at once, from their keys; a text that came without one stays.
    const QString totalTip = TotalLabel->toolTip();
    for (auto [label, line] :
         {std::make_pair(CurrentLabel, &currentLine), std::make_pair(TotalLabel, &totalLine)})
        if (!line->keyed.isEmpty()) showKeyed(label, *line, line->keyed, line->rich);
    if (abortWords && !abortWords->second.isEmpty()) TotalLabel->setToolTip(totalTip);
    // The buttons' tooltips, with the reason a disabled one gives.
    updateButtons();
}

void MainWindow::openContextMenu() {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(format_text(text_of(QStringLiteral("menu_show_log")), {Config::logFile}), this,
                    &MainWindow::showPatchLog);
    menu->addAction(text_of(QStringLiteral("menu_show_folder")), this, &MainWindow::showClientDir);
    menu->popup(QCursor::pos());
}

void MainWindow::showPatchLog() {
    platform::open_log_file(Config::logFile.toStdString(), platform::current_directory());
}

void MainWindow::showClientDir() {
    platform::open_folder(platform::current_directory());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (patchRunning && !askYesNo(QStringLiteral("msg_exit_text"))) {
        event->ignore();
        return;
    }
    LOG_INFO(logger, QStringLiteral("User exit"));
    stopWorker();
    event->accept();
    relaunchIfAsked();
}

void MainWindow::relaunchIfAsked() {
    // Started last, so the new launcher finds this one's log finished.
    if (!relaunchOnExit) return;
    relaunchOnExit = false;
    const QStringList arguments = commandWord.isEmpty() ? QStringList() : QStringList{commandWord};
    if (!QProcess::startDetached(launcherPath, arguments, QDir::currentPath()))
        LOG_ERROR(logger, QStringLiteral("Impossibile riavviare il launcher"), launcherPath);
}

void MainWindow::stopWorker() {
    if (!patcherThread) return;
    // Transfers, lookups and the check watch this flag, so the worker ends within moments; a
    // run that has ended already is waited for at once.
    patcherThread->requestInterruption();
    if (patcherThread->waitForEnd(WORKER_STOP_MS)) return;
    // Still busy (an update script that does not end, say): leaving must not wait on it. The
    // worker still uses this window's channel and the logger, which go once this returns, so
    // the process ends here, with nothing destroyed under the worker.
    LOG_WARNING(logger, QStringLiteral("Il thread di patch non si ferma; uscita senza attenderlo"));
    relaunchIfAsked();
    std::_Exit(0);
}
