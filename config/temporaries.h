#pragma once
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QTemporaryFile;

// Every temporary file the launcher makes lies beside its target and is named
// TARGET.RUNID.XXXXXX.patching (the run's id, eight lower-case hex digits, then six random letters
// or digits), so a start can find what a killed run left and whose it is. Each run holds a lock
// on one more file of the pattern, LOCKFILE.RUNID.runlck.patching, for as long as it lives.

extern const char* const TEMPORARY_SUFFIX;

// This process's run id, made at its first use.
QString own_run_id();
// The template for QTemporaryFile: the target's name, this run's id, six random characters, the
// suffix.
QString temporary_template(const QString& target);
// True for a file name (one component) of that pattern (with or without a run id).
bool is_temporary_name(const QString& fileName);
// The run id a temporary's name carries; empty for a name without one (an earlier version's).
QString run_id_of(const QString& fileName);
// The file the run `runId` holds locked while it lives, beside the project's `lockFile`.
QString run_lock_name(const QString& lockFile, const QString& runId);
// True for the name of a run's lock file (one component).
bool is_run_lock_name(const QString& fileName);

struct Sweep {
    QStringList removed;   // relative to the folder swept
    QStringList kept;      // parts kept for this run to continue (their records), relative
    QStringList failed;    // could not be removed
    QStringList liveRuns;  // ids of other runs found alive (not this one)
};

// Removes, in `folder` and below, the temporaries of runs that are no longer alive. `alive` is
// asked once per run id found (the empty id of earlier versions' names included) and says
// whether that run still lives (its lock is held); this run's own files are never removed. Time
// plays no part: a clock set back or forward changes nothing.
// `keep`, when given, is asked about each dead run's file of a kept part's record (a name ending
// ".resume.patching") before anything is removed; it returns the paths (as given to it and as
// found beside it) it took over, which the sweep leaves alone; an empty answer lets the sweep
// remove the record and its part like any other temporary.
Sweep sweep_temporaries(const QString& folder, const std::function<bool(const QString& runId)>& alive,
                        const std::function<QStringList(const QString& path)>& keep = {});

// Puts the closed file `temporary` in `target`'s place in one step, replacing it.
// False with the system's reason when it cannot.
bool replace_file(const QString& temporary, const QString& target, QString* why);

// Ends `file` and puts it in `target`'s place, as replace_file; removes it when it cannot.
// QTemporaryFile::close() keeps the handle open (it only rewinds) and Windows moves no open
// file, so the handle is closed with the object first.
bool install_temporary(std::unique_ptr<QTemporaryFile> file, const QString& target, QString* why);
