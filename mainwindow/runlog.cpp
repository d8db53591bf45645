#include "mainwindow/runlog.h"

#include "mainwindow/statusprogress.h"

#include <QCoreApplication>
#include <QTextEdit>

#include <utility>

RunLog::RunLog(QTextEdit *pane, StatusProgress &progress, std::function<bool()> stopRequested)
    : m_pane(pane), m_progress(progress), m_stopRequested(std::move(stopRequested))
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

void RunLog::passesPlanned(qint64 blocks)
{
    m_blocksDone = 0;
    m_progress.begin(blocks, [](qint64 done, qint64 total) {
        return QCoreApplication::translate("MainWindow", "block %1 of %2").arg(done).arg(total);
    });
}

void RunLog::blockDone()
{
    m_progress.advance(++m_blocksDone);
    turn(QEventLoop::AllEvents);
}

void RunLog::stageStarted(brenvik::RunStage stage)
{
    using brenvik::RunStage;
    const char *text = nullptr;
    switch (stage) {
    case RunStage::comparing:
        // Counted block by block once the passes are planned.
        return;
    case RunStage::writingPackage:
        text = QT_TRANSLATE_NOOP("MainWindow", "Writing the package");
        break;
    case RunStage::readingBack:
        text = QT_TRANSLATE_NOOP("MainWindow", "Reading the package back and checking it");
        break;
    case RunStage::replacing:
        text = QT_TRANSLATE_NOOP("MainWindow", "Putting the package in place");
        break;
    }
    const QString shown = QCoreApplication::translate("MainWindow", text);
    m_progress.begin(0, [shown](qint64, qint64) { return shown; });
}

void RunLog::stillWorking()
{
    m_progress.advance(0);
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
    switch (event->type()) {
    case QEvent::Paint:
    case QEvent::UpdateRequest:
    case QEvent::UpdateLater:
    case QEvent::LayoutRequest:
    case QEvent::Polish:
    case QEvent::PolishRequest:
    case QEvent::Expose:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::ChildPolished:
        break;
    default:
        seen = true;
    }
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
