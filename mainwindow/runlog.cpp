#include "mainwindow/runlog.h"

#include <QCoreApplication>
#include <QTextEdit>

#include <utility>

RunLog::RunLog(QTextEdit *pane, std::function<bool()> stopRequested)
    : m_pane(pane), m_stopRequested(std::move(stopRequested))
{
    m_sinceFlush.start();
}

RunLog::~RunLog()
{
    flush();
}

void RunLog::logLine(const QString &line)
{
    m_pending.append(line);
}

void RunLog::blockDone()
{
    if (m_sinceFlush.elapsed() >= repaintIntervalMs) {
        flush();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool RunLog::stopRequested()
{
    return m_stopRequested();
}

void RunLog::flush()
{
    if (!m_pending.isEmpty()) {
        m_pane->append(m_pending.join(QLatin1Char('\n')));
        m_pending.clear();
    }
    m_sinceFlush.restart();
}
