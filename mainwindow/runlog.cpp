#include "mainwindow/runlog.h"

#include <QCoreApplication>
#include <QTextEdit>

#include <utility>

RunLog::RunLog(QTextEdit *pane, std::function<bool()> stopRequested)
    : m_pane(pane), m_stopRequested(std::move(stopRequested))
{
    m_sinceFlush.start();
    QCoreApplication::instance()->installEventFilter(&m_eventWatch);
}

RunLog::~RunLog()
{
    QCoreApplication::instance()->removeEventFilter(&m_eventWatch);
    flush();
}

void RunLog::logLine(const QString &line)
{
    m_pending.append(line);
}

void RunLog::blockDone()
{
    turn(QEventLoop::AllEvents);
}

void RunLog::stillWorking()
{
    // Clicks wait until the run ends: once the package is being written, the
    // run can no longer be stopped.
    turn(QEventLoop::ExcludeUserInputEvents);
}

void RunLog::turn(QEventLoop::ProcessEventsFlags flags)
{
    if (m_sinceFlush.elapsed() >= repaintIntervalMs || m_pending.size() >= maxLinesPerEdit) {
        flush();
    }
    QCoreApplication::processEvents(flags);
}

bool RunLog::stopRequested()
{
    return m_stopRequested();
}

bool RunLog::imagesMayHaveChanged()
{
    const bool seen = m_eventWatch.seen;
    m_eventWatch.seen = false;
    return seen;
}

bool RunLog::EventWatch::eventFilter(QObject *watched, QEvent *event)
{
    Q_UNUSED(watched)
    Q_UNUSED(event)
    seen = true;
    return false;
}

void RunLog::flush()
{
    if (!m_pending.isEmpty()) {
        m_pane->append(m_pending.join(QLatin1Char('\n')));
        m_pending.clear();
    }
    m_sinceFlush.restart();
}
