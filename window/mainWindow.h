#pragma once
#include <QMainWindow>
#include <QPoint>
#include <QTimer>
#include <optional>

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

public slots:
    void setCurrentProgress(int value);
    void setTotalProgress(int value);
    void setCurrentAction(const QString& text);
    void setTotalAction(const QString& text);
    void enableButtons();
    void disableButtons();
    void terminatePatcher();

    void openGame();
    void openConfig();
    void onRepair();
    void onLanguageChange(int value);
    void updateUILanguage();
    void openContextMenu();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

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
    void stopWorker();
};

// LOCALE from the client settings file as a language index: a decimal value counts by its
// whole part; an index not below the number of languages becomes 0; a negative one stays.
int locale_index(int languageCount);
