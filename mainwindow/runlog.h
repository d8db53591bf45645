#pragma once

#include "run/runobserver.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QStringList>

#include <functional>

class QTextEdit;
class StatusProgress;

// Shows a run in the window: its log lines go to the log pane, and after every
// whole block the event loop gets a turn, and every few milliseconds while the
// package is written and read back. Lines are handed to the pane in one edit
// per repaint interval, since a repaint per line would dominate a run of many
// small blocks, and at most maxLinesPerEdit at a time, so that no edit keeps
// the event loop waiting long; the pane shows every line, in order, by the next
// turn after the interval and at the end of the run. The run reads its images
// ahead, and reads them afresh after a turn that delivered an event that may
// run code of its own, since that code may change them. The status bar shows
// how far the run is, on the pane's interval: the blocks compared, then the
// stage it is in.
class RunLog : public brenvik::RunObserver
{
public:
    RunLog(QTextEdit *pane, StatusProgress &progress, std::function<bool()> stopRequested);
    ~RunLog() override;

    // The passes are about to compare the new image's blocks, whole and tail.
    void blocksPlanned(qint64 blocks) override;

    void logLine(const QString &line) override;
    void blockDone() override;
    bool stopRequested() override;
    void stageStarted(brenvik::RunStage stage) override;
    bool imagesMayHaveChanged() override;
    void stillWorking() override;

    // Hands every line gathered so far to the pane.
    void flush();

    // 25 edits a second: each edit makes the pane lay out its lines and draw
    // itself anew (about half a millisecond besides the lines), and a log read
    // by eye needs no more.
    static constexpr qint64 repaintIntervalMs = 40;
    // Appending costs 10 to 15 us a line, and the event loop waits meanwhile.
    static constexpr int maxLinesPerEdit = 512;

private:
    // Hands the gathered lines to the pane once the interval is over or enough
    // lines have gathered, and gives the event loop a turn.
    void turn(QEventLoop::ProcessEventsFlags flags);

    // Notes that the application delivered an event that may run code of its
    // own, to any object: events that only draw, lay out or highlight widgets
    // or tell an object of its children, and anything that reaches the log
    // pane, cannot change an image, and each noted event costs the run its
    // read-ahead.
    class EventWatch : public QObject
    {
    public:
        explicit EventWatch(const QTextEdit *pane) : m_pane(pane) {}
        bool seen = false;

    protected:
        bool eventFilter(QObject *watched, QEvent *event) override;

    private:
        const QTextEdit *m_pane;
    };

    QTextEdit *m_pane;
    StatusProgress &m_progress;
    qint64 m_blocksDone = 0;
    std::function<bool()> m_stopRequested;
    QStringList m_pending;
    QElapsedTimer m_sinceFlush;
    EventWatch m_eventWatch;
};
