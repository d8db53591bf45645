#pragma once

#include "packager/blockpasses.h"

#include <QElapsedTimer>
#include <QStringList>

#include <functional>

class QTextEdit;

// Shows a run in the window: its log lines go to the log pane, and after every
// whole block the event loop gets a turn. Lines are handed to the pane in one
// edit per repaint interval, since a repaint per line would dominate a run of
// many small blocks; the pane shows every line, in order, by the next turn
// after the interval and at the end of the run.
class RunLog : public brenvik::RunObserver
{
public:
    RunLog(QTextEdit *pane, std::function<bool()> stopRequested);
    ~RunLog() override;

    void logLine(const QString &line) override;
    void blockDone() override;
    bool stopRequested() override;

    // Hands every line gathered so far to the pane.
    void flush();

private:
    static constexpr qint64 repaintIntervalMs = 15;

    QTextEdit *m_pane;
    std::function<bool()> m_stopRequested;
    QStringList m_pending;
    QElapsedTimer m_sinceFlush;
};
