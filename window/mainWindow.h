#pragma once
#include <QMainWindow>
#include <QPoint>
#include <QTimer>
#include <optional>

#include "config/translations.h"
#include "window/qtTranslations.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class Logger;
class Patcher;
class PatcherCommunication;

// The launcher's only window: fixed size, drawn by resources/style.css.
// Widget members are public so the layout can be checked against the widget table.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int WINDOW_WIDTH = 1024;
    static constexpr int WINDOW_HEIGHT = 576;
    static constexpr int UIBG_WIDTH = 700;
    static constexpr int UIBG_HEIGHT = 260;
    static constexpr int SPEED_PICKER_WIDTH = 150;
    static constexpr int SPEED_PICKER_GAP = 8;
    static constexpr int PAUSE_BUTTON_WIDTH = 100;

    MainWindow();
    ~MainWindow() override;

    void setLogger(Logger* logger);
    void initialize();
    void createInterface();
    void centerWindow();

    Logger* logger = nullptr;
    // Both are children of the window, which owns them.
    Patcher* patcherThread = nullptr;
    PatcherCommunication* comm = nullptr;
    bool patchRunning = true;
    // Where a drag by the background began, in window coordinates.
    std::optional<QPoint> offset;

    QLabel* linePatternTop = nullptr;
    QLabel* linePatternBottom = nullptr;
    QPushButton* ButtonLogo = nullptr;
    QLabel* uiBG = nullptr;
    QPushButton* ButtonStart = nullptr;
    QProgressBar* CurrentProgress = nullptr;
    QLabel* CurrentLabel = nullptr;
    QProgressBar* TotalProgress = nullptr;
    QLabel* TotalLabel = nullptr;
    QPushButton* ButtonSettings = nullptr;
    QPushButton* ButtonRepair = nullptr;
    QComboBox* languagePicker = nullptr;  // multilingual projects only
    QPushButton* VersionLabel = nullptr;
    // The player's download limit, in the top strip left of the version button.
    QComboBox* speedLimitPicker = nullptr;
    // Pauses the run and lets it go on; left of the speed limit, shown while a run is in progress.
    QPushButton* ButtonPause = nullptr;
    bool runPaused = false;
    // Shown beside the bars once a run has aborted.
    QPushButton* ButtonRetry = nullptr;

    // What Retry starts: this program with the command word it was given (none when empty).
    QString launcherPath;
    QString commandWord;
    // A start of the game keeps Start disabled this long, so a double click starts one game.
    static constexpr int START_PAUSE_MS = 3000;
    // How much smaller than its design size the window is drawn to fit the screen; 1 when it fits.
    double uiScale = 1.0;

public slots:
    void setCurrentProgress(int value);
    void setTotalProgress(int value);
    void setCurrentAction(const QString& text);
    void setTotalAction(const QString& text);
    void enableButtons();
    void disableButtons();
    void terminatePatcher();
    // The run stopped: the reason in the overall line, where to look in the current one.
    void showAbort(const QString& reason);
    // The worker's texts by key, kept so a language change shows them anew.
    void setTotalKeyed(const KeyedText& text);
    void setCurrentKeyed(const KeyedText& text);
    // Why the run is about to stop, by key, with what the log names (shown as a tooltip).
    void explainAbort(const KeyedText& sentence, const QString& detail);
    // What the total line adds while the run's size is known; empty for nothing.
    void setLeftKeyed(const KeyedText& text);
    // What a completed run left installed, as the version label's tooltip.
    void setInstalledRelease(const KeyedText& text);

    void openGame();
    void openConfig();
    void onRepair();
    void onLanguageChange(int value);
    // Stores the chosen limit and applies it to the run under way.
    void onSpeedLimitChange(int index);
    // Pauses the run under way, or lets it go on where it stopped.
    void togglePause();
    void updateUILanguage();
    void openContextMenu();
    // Closes this window and starts the launcher anew, as the player started it.
    void retry();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void showPatchLog();
    void showClientDir();

private:
    void applyProgress();
    static constexpr int PROGRESS_FRAME_MS = 15;
    QTimer progressFrame;
    std::optional<int> pendingCurrent;
    std::optional<int> pendingTotal;
    static constexpr const char* REPAIR_SCRIPT = "repairclient.bat";
    static constexpr unsigned long WORKER_STOP_MS = 1000;
    void applyStyle();
    void showCritical(const QString& textKey);
    bool askYesNo(const QString& textKey);
    // Stops the worker within WORKER_STOP_MS, or ends the process.
    void stopWorker();
    void relaunchIfAsked();
    // Status texts are kept whole and shown shortened to their label's width.
    void showStatus(QLabel* label, const QString& text);
    // A status line as last set: its text and, when it came by key, the key to show it again.
    struct StatusLine {
        QString text;
        KeyedText keyed;
        bool rich = false;  // holds a link
    };
    StatusLine currentLine;
    StatusLine totalLine;
    KeyedText leftText;
    KeyedText installedRelease;
    void showLine(QLabel* label, StatusLine& line, const StatusLine& value);
    void showKeyed(QLabel* label, StatusLine& line, const KeyedText& text, bool rich = false);
    std::optional<std::pair<KeyedText, QString>> abortWords;
    std::optional<StatusLine> lineBeforeRepair;
    // Whether a run is in progress: the worker started and has not finished.
    bool runInProgress() const;
    // A design-size length as drawn at uiScale.
    int scaled(int length) const;
    QRect scaled(const QRect& design) const;
    // Places the version button, and the speed limit left of it.
    void fitVersionLabel();
    void createSpeedLimitPicker();
    void createPauseButton();
    void showPauseText();
    void fitRetryText();
    // The settings program or the repair script, waited for off the GUI thread.
    void runClientProgram(const QString& program, const QString& failureKey);
    void updateButtons();
    void useQtTranslations();
    bool clientProgramRunning = false;
    // The Start button's own tooltip, before any reason it is disabled.
    QString startTip;
    bool startPaused = false;
    bool relaunchOnExit = false;
    QtTranslations qtTranslations;
};

// LOCALE from the client settings file as a language index: a decimal value counts by its
// whole part; an index not below the number of languages becomes 0; a negative one stays.
int locale_index(int languageCount);
