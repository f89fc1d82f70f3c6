#pragma once
#include <QObject>
#include <QString>

#include "config/translations.h"

// The worker's only channel to the window; created and connected by the window.
class PatcherCommunication : public QObject {
    Q_OBJECT
public:
    PatcherCommunication();

signals:
    void progressTotal(int value);
    void progressCurrent(int value);
    void statusTotal(const QString& text);
    void statusCurrent(const QString& text);
    void enableButtons();
    void disableButtons();
    void finished();
    // The share of the patch list's entries looked at by the file check, 0 to 100.
    void checkProgress(int value);
    // The reason of an abort, as logged; sent just before enableButtons and finished.
    void aborted(const QString& reason);
    // Each sent right after statusTotal or statusCurrent with the same text, as its key and
    // arguments, so the window can show it again in another language.
    void statusTotalKeyed(const KeyedText& text);
    void statusCurrentKeyed(const KeyedText& text);
    // What the total line adds while the run's size is known (bytes done of the total, the time
    // left); empty when nothing is known or the downloads are over.
    void statusLeft(const KeyedText& text);
    // What a completed run leaves installed, for the version label's tooltip.
    void releaseInstalled(const KeyedText& text);
    // Sent just before aborted when the reason is known by key: the sentence a player reads,
    // and what the log names (the URL) for the curious.
    void abortExplained(const KeyedText& sentence, const QString& detail);
};
