#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>

class QLabel;
class QProgressBar;
class QStatusBar;

// The status bar's account of long work: while it lasts, a progress bar and a
// line such as "block 3 of 40", redrawn at most every few hundred milliseconds
// and only once the work has taken that long; after it, a one-line summary that
// stays until the next work shows its progress.
class StatusProgress
{
public:
    // Describes how far the work is, e.g. "block 3 of 40".
    using Describe = std::function<QString(qint64 done, qint64 total)>;

    explicit StatusProgress(QStatusBar *bar);

    // Starts an account of work of total units, or of a step of unknown length
    // for total 0; a step that follows another while the progress is shown is
    // shown at once.
    void begin(qint64 total, Describe describe);
    // Notes that done units are done; shows it when the last update is old enough.
    void advance(qint64 done);
    // Ends the account: the progress goes, and summary, unless null, is shown.
    void end(const QString &summary);

    static constexpr qint64 updateIntervalMs = 250;

private:
    void show(qint64 done);

    QStatusBar *m_bar;
    QProgressBar *m_progress;
    QLabel *m_line;
    qint64 m_total = 0;
    Describe m_describe;
    QElapsedTimer m_sinceUpdate;
};
